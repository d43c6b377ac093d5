#pragma once
// BER-TLV as bank cards answer it: tags of one or two bytes, lengths of one
// byte or 0x81 and one byte. Pure functions over the card's bytes.
#include <cstddef>
#include <cstdint>

namespace nymbra {

struct Tlv {
  uint16_t tag = 0;
  size_t length = 0;
  const uint8_t* value = nullptr;  // inside the parsed data
};

// One TLV at the start of data: its total size, or 0 when data is too short,
// the tag or length form is one not parsed here, or the value runs past n.
size_t ParseTlv(const uint8_t* data, size_t n, Tlv& out);

// One (tag, length) pair of a data object list: its size, or 0 as above.
size_t ParseDolEntry(const uint8_t* data, size_t n, uint16_t& tag, size_t& length);

}  // namespace nymbra
