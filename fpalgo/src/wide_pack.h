#pragma once
// How the matcher's key lists are split in two as they are made, and the
// packing of chosen lanes that does it a step at a time with the wider
// registers (AVX2, where Wide() finds them).
#include <immintrin.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>

#include "vector_io.h"

namespace fpalgo {

// Where the keys go: those up to split to keys, the longer ones to above,
// each part in the order made. Above has room for a step of 8 keys past
// the last of them (8 words where none lie above the split).
struct KeySink {
  std::uint32_t* keys;
  std::uint32_t* above;
  std::uint32_t split;
  int below = 0;
  int over = 0;

  // One key written to both sides and kept on one: which side is anybody's
  // guess near the split. Either write stays within the list: the key is
  // kept at one of them or after both.
  void Put(std::uint32_t key) {
    const bool low = key <= split;
    keys[below] = key;
    above[over] = key;
    below += low;
    over += !low;
  }

  // The longer keys moved after the others; returns how many keys there are.
  int Join() {
    std::copy(above, above + over, keys + below);
    return below + over;
  }
};

// For each set of 8 lanes, the lanes in it in order, a byte each: the
// order that packs those lanes to the front.
constexpr std::array<std::uint64_t, 256> MakePackOrders() {
  std::array<std::uint64_t, 256> orders{};
  for (int set = 0; set < 256; ++set) {
    int at = 0;
    for (int lane = 0; lane < 8; ++lane) {
      if ((set >> lane) & 1) orders[set] |= std::uint64_t(lane) << (8 * at++);
    }
  }
  return orders;
}
inline constexpr std::array<std::uint64_t, 256> kPackOrders = MakePackOrders();

// The lanes of v set in lanes, packed to the front and stored whole (all
// eight words) at to; returns how many there are.
[[gnu::target("avx2")]] inline int StorePacked(std::uint32_t* to, __m256i v, int lanes) {
  const __m256i order = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(&kPackOrders[lanes])));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(to), _mm256_permutevar8x32_epi32(v, order));
  return std::popcount(static_cast<unsigned>(lanes));
}

}  // namespace fpalgo
