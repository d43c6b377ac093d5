// libFuzzer target: the card's TLV and data-object-list parsing, nested
// templates walked to a bounded depth.
#include <cstddef>
#include <cstdint>

#include "tlv.h"

namespace {

void Walk(const uint8_t* data, size_t n, int depth) {
  for (size_t at = 0; at < n;) {
    nymbra::Tlv t;
    size_t size = nymbra::ParseTlv(data + at, n - at, t);
    if (size == 0) {
      uint16_t tag = 0;
      size_t length = 0;
      size = nymbra::ParseDolEntry(data + at, n - at, tag, length);
      if (size == 0) return;
    } else if (depth < 8 && (t.tag & (t.tag > 0xFF ? 0x2000 : 0x20))) {
      Walk(t.value, t.length, depth + 1);  // a constructed tag
    }
    at += size;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Walk(data, size, 0);
  return 0;
}
