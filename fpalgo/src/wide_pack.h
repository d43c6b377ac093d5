#pragma once
// The packing of chosen lanes that the matcher's lists use, for the wider
// registers (AVX2, where Wide() finds them).
#include <immintrin.h>

#include <array>
#include <bit>
#include <cstdint>

#include "vector_io.h"

namespace fpalgo {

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
