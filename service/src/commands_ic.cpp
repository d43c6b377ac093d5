// IC-card command: search a contactless card and answer its bytes in hex.
#include "commands.h"
#include "text.h"

namespace selvane {

int ICCard(const CommandContext& c, std::string& reply) {
  constexpr uint16_t kAnswerSize = 201;
  uint8_t answer[kAnswerSize] = {};
  uint16_t length = 0;
  int r = c.backends.findICCard(0, answer, &length);
  if (r != 0) return r;
  HexDump(length < kAnswerSize ? length : kAnswerSize, reply, answer);
  return 0;
}

}  // namespace selvane
