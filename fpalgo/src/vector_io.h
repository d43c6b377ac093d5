#pragma once
// Unaligned 16-byte loads and stores of the matcher's vector loops (SSE2,
// which every x86-64 processor has), and whether the wider AVX2 registers
// are there too.
#include <emmintrin.h>

namespace fpalgo {

inline __m128i Load(const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }
inline void Store(void* p, __m128i v) { _mm_storeu_si128(static_cast<__m128i*>(p), v); }

// Whether the wider registers are there, found once.
inline bool Wide() {
  // Initialised explicitly: the first call may run before the runtime's
  // own start-up has read the processor's features.
  static const bool wide = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return wide;
}

}  // namespace fpalgo
