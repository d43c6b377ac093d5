#pragma once
// Unaligned 16-byte loads and stores of the matcher's vector loops (SSE2,
// which every x86-64 processor has).
#include <emmintrin.h>

namespace fpalgo {

inline __m128i Load(const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }
inline void Store(void* p, __m128i v) { _mm_storeu_si128(static_cast<__m128i*>(p), v); }

}  // namespace fpalgo
