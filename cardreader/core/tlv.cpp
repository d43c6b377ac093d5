#include "tlv.h"

namespace nymbra {

namespace {

// A tag of one byte, or two when the first byte's low five bits are all 1;
// a second byte with its top bit set announces a longer tag.
size_t ParseTag(const uint8_t* data, size_t n, uint16_t& tag) {
  if (n < 1) return 0;
  if ((data[0] & 0x1F) != 0x1F) {
    tag = data[0];
    return 1;
  }
  if (n < 2 || (data[1] & 0x80)) return 0;
  tag = static_cast<uint16_t>(data[0] << 8 | data[1]);
  return 2;
}

}  // namespace

size_t ParseTlv(const uint8_t* data, size_t n, Tlv& out) {
  if (!data) return 0;
  uint16_t tag = 0;
  size_t at = ParseTag(data, n, tag);
  if (at == 0 || at >= n) return 0;
  size_t length = data[at++];
  if (length == 0x81) {
    if (at >= n) return 0;
    length = data[at++];
  } else if (length > 0x7F) {
    return 0;
  }
  if (length > n - at) return 0;
  out = {tag, length, data + at};
  return at + length;
}

size_t ParseDolEntry(const uint8_t* data, size_t n, uint16_t& tag, size_t& length) {
  if (!data) return 0;
  size_t at = ParseTag(data, n, tag);
  if (at == 0 || at >= n) return 0;
  length = data[at];
  return at + 1;
}

}  // namespace nymbra
