// Another process on the capture flags: "cancel NAME" asks for a cancel,
// "die NAME" starts a capture run and ends without clearing it,
// "die-holding-api -" takes "DactyrApi" and ends without releasing it.
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "reader.h"
#include "shared_state.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  if (std::strcmp(argv[1], "die-holding-api") == 0) {
    static dactyr::KSRHold held(prindle::ApiMutex());
    _exit(held ? 0 : 5);
  }
  prindle::SharedCaptureState state(argv[2]);
  if (!state.shared()) return 3;
  if (std::strcmp(argv[1], "cancel") == 0) {
    state.requestCancel();
    return 0;
  }
  if (std::strcmp(argv[1], "die") == 0) {
    uint64_t run = 0;
    if (state.tryStart(&run) != 0) return 4;
    _exit(0);
  }
  return 2;
}
