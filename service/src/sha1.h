#pragma once
#include <cstddef>
#include <cstdint>

namespace selvane {

// SHA-1 of FIPS 180-1, in the three steps of its reference description.
struct Sha1Context {
  uint32_t h[5];
  uint64_t bits;
  uint8_t block[64];
  int blockIndex;
  bool corrupted;  // message longer than the 64-bit bit counter
};

void Sha1Reset(Sha1Context& c);
void Sha1Input(Sha1Context& c, const uint8_t* data, size_t length);
void Sha1ProcessBlock(Sha1Context& c);
void Sha1Pad(Sha1Context& c);

// 0 with the 20-byte digest, or -1 when the message is too long.
int Sha1Digest(uint8_t out[20], const uint8_t* data, size_t length);

}  // namespace selvane
