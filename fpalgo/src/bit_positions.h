// Tables that turn a comparison mask into the positions of its set bits,
// so that a vector step can write the indices it keeps without a branch.
#pragma once

#include <array>
#include <cstdint>

namespace fpalgo {

// Set-bit positions of each 4-bit mask as four 16-bit offsets, padded.
constexpr std::array<std::uint64_t, 16> MakeBitPositions() {
  std::array<std::uint64_t, 16> table{};
  for (int mask = 0; mask < 16; ++mask) {
    int n = 0;
    for (int bit = 0; bit < 4; ++bit) {
      if (mask & (1 << bit)) table[mask] |= std::uint64_t(bit) << (16 * n++);
    }
  }
  return table;
}
inline constexpr std::array<std::uint64_t, 16> kBitPositions = MakeBitPositions();
inline constexpr std::array<std::uint8_t, 16> kBitCounts = {0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4};

// Set-bit positions of each 8-bit mask as eight 16-bit values, padded,
// and the count of set bits.
struct BytePositions {
  std::uint16_t at[256][8];
  std::uint8_t count[256];
};
constexpr BytePositions MakeBytePositions() {
  BytePositions table{};
  for (int mask = 0; mask < 256; ++mask) {
    int n = 0;
    for (int bit = 0; bit < 8; ++bit) {
      if (mask & (1 << bit)) table.at[mask][n++] = static_cast<std::uint16_t>(bit);
    }
    table.count[mask] = static_cast<std::uint8_t>(n);
  }
  return table;
}
alignas(16) inline constexpr BytePositions kBytePositions = MakeBytePositions();

// Eight 32-bit lanes packed down to bytes in two 128-bit halves leave a
// step's items in the mask's bits as 0, 2, 4, 6, 1, 3, 5, 7: the positions
// of each mask in order, their count, and the mask of the first j items.
struct InterleavedPositions {
  std::uint16_t at[256][8];
  std::uint8_t count[256];
  std::uint8_t first[9];
};
constexpr int BitOfInterleaved(int j) { return j % 2 == 0 ? j / 2 : 4 + j / 2; }
constexpr InterleavedPositions MakeInterleavedPositions() {
  InterleavedPositions table{};
  for (int mask = 0; mask < 256; ++mask) {
    int n = 0;
    for (int j = 0; j < 8; ++j) {
      if (mask & (1 << BitOfInterleaved(j))) table.at[mask][n++] = static_cast<std::uint16_t>(j);
    }
    table.count[mask] = static_cast<std::uint8_t>(n);
  }
  for (int j = 0; j <= 8; ++j) {
    for (int i = 0; i < j; ++i) table.first[j] = static_cast<std::uint8_t>(table.first[j] | (1 << BitOfInterleaved(i)));
  }
  return table;
}
alignas(16) inline constexpr InterleavedPositions kInterleaved = MakeInterleavedPositions();

}  // namespace fpalgo
