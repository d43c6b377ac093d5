// The alignment search of one matching pass: rotation candidates from the
// pair correspondences, translation candidates from two offset histograms,
// one refinement of the rotation, and singular points as a fallback.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>

#include <immintrin.h>

#include "fpalgo/matcher_stages.h"
#include "fpalgo/matcher_area.h"
#include "bit_positions.h"
#include "vector_io.h"

namespace fpalgo {
namespace {

bool WithinLimit(int p) { return ((p + kRotationLimit) & 0xFF) <= 2 * kRotationLimit; }

// Largest smoothed value within the rotation limit: 0 first, then k and
// -k for k from the limit down; a later one must be strictly larger.
void LargestWithinLimit(const std::int32_t* s, int& p, int& m) {
  p = 0;
  m = s[0];
  for (int k = kRotationLimit; k >= 1; --k) {
    if (s[k] > m) {
      m = s[k];
      p = k;
    }
    if (s[256 - k] > m) {
      m = s[256 - k];
      p = 256 - k;
    }
  }
}

int TruncHalf(int v) { return v / 2; }

// The largest of s[from .. to], at least the least int32, four a step.
std::int32_t LargestOf(const std::int32_t* s, int from, int to) noexcept {
  __m128i m = _mm_set1_epi32(std::numeric_limits<std::int32_t>::min());
  int k = from;
  for (; k + 3 <= to; k += 4) {
    const __m128i v = Load(s + k);
    const __m128i above = _mm_cmpgt_epi32(v, m);
    m = _mm_or_si128(_mm_and_si128(above, v), _mm_andnot_si128(above, m));
  }
  std::int32_t lanes[4];
  Store(lanes, m);
  std::int32_t largest = std::max(std::max(lanes[0], lanes[1]), std::max(lanes[2], lanes[3]));
  for (; k <= to; ++k) largest = std::max(largest, s[k]);
  return largest;
}

// Where value first is in s[from .. to], or -1.
int FirstOf(const std::int32_t* s, int from, int to, std::int32_t value) noexcept {
  const __m128i v = _mm_set1_epi32(value);
  int k = from;
  for (; k + 3 <= to; k += 4) {
    const int mask = _mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(Load(s + k), v)));
    if (mask != 0) return k + __builtin_ctz(static_cast<unsigned>(mask));
  }
  for (; k <= to; ++k) {
    if (s[k] == value) return k;
  }
  return -1;
}

[[gnu::target("avx2")]] inline __m256i EightBins(const std::int32_t* bins) noexcept {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bins));
}

// LargestOf, eight a step.
[[gnu::target("avx2")]] std::int32_t LargestOfWide(const std::int32_t* s, int from, int to) noexcept {
  __m256i m = _mm256_set1_epi32(std::numeric_limits<std::int32_t>::min());
  int k = from;
  for (; k + 7 <= to; k += 8) m = _mm256_max_epi32(m, EightBins(s + k));
  std::int32_t lanes[8];
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(lanes), m);
  std::int32_t largest = lanes[0];
  for (int j = 1; j < 8; ++j) largest = std::max(largest, lanes[j]);
  for (; k <= to; ++k) largest = std::max(largest, s[k]);
  return largest;
}

// FirstOf, eight a step.
[[gnu::target("avx2")]] int FirstOfWide(const std::int32_t* s, int from, int to, std::int32_t value) noexcept {
  const __m256i v = _mm256_set1_epi32(value);
  int k = from;
  for (; k + 7 <= to; k += 8) {
    const int mask = _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpeq_epi32(EightBins(s + k), v)));
    if (mask != 0) return k + __builtin_ctz(static_cast<unsigned>(mask));
  }
  for (; k <= to; ++k) {
    if (s[k] == value) return k;
  }
  return -1;
}

// LargestWithinLimit, eight values a step: 1 .. 43 and 213 .. 255 as six
// loads each, the last overlapping. The largest, then where first in the
// order: at 0, else at the larger k of the last k and the first 256 - k
// that hold it, k when both do.
[[gnu::target("avx2")]] void LargestWithinLimitWide(const std::int32_t* s, int& p, int& m) {
  static_assert(kRotationLimit == 43);
  constexpr int kUp[6] = {1, 9, 17, 25, 33, 36};
  constexpr int kDown[6] = {213, 221, 229, 237, 245, 248};
  __m256i largest = _mm256_set1_epi32(s[0]);
  for (int j = 0; j < 6; ++j) {
    largest = _mm256_max_epi32(largest, _mm256_max_epi32(EightBins(s + kUp[j]), EightBins(s + kDown[j])));
  }
  std::int32_t lanes[8];
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(lanes), largest);
  m = lanes[0];
  for (int j = 1; j < 8; ++j) m = std::max(m, lanes[j]);
  if (s[0] == m) {
    p = 0;
    return;
  }
  const __m256i v = _mm256_set1_epi32(m);
  std::uint64_t up = 0, down = 0;  // bit i: 1 + i, and 213 + i
  for (int j = 0; j < 6; ++j) {
    const auto upMask = _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpeq_epi32(EightBins(s + kUp[j]), v)));
    const auto downMask =
        _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpeq_epi32(EightBins(s + kDown[j]), v)));
    up |= std::uint64_t{static_cast<unsigned>(upMask)} << (kUp[j] - 1);
    down |= std::uint64_t{static_cast<unsigned>(downMask)} << (kDown[j] - 213);
  }
  const int kUpmost = up != 0 ? 64 - __builtin_clzll(up) : 0;
  const int kDownmost = down != 0 ? 43 - __builtin_ctzll(down) : 0;
  p = kUpmost >= kDownmost ? kUpmost : 256 - kDownmost;
}

}  // namespace

int SingularRotationFallback(std::int32_t* smoothed, const MatcherTemplate& reference,
                             const MatcherTemplate& query, int* score) noexcept {
  if (reference.singularCount < 2 || query.singularCount < 2) return -1;
  int bestDiff = 1 << 30;
  int rotation = 0;
  bool found = false;
  for (int a = 0; a < reference.singularCount; ++a) {
    for (int b = 0; b < reference.singularCount; ++b) {
      if (a == b) continue;
      const int rdx = reference.singular[a].x - reference.singular[b].x;
      const int rdy = reference.singular[a].y - reference.singular[b].y;
      const int rl = static_cast<int>(IntSqrt(static_cast<std::uint32_t>(rdx * rdx + rdy * rdy)));
      for (int c = 0; c < query.singularCount; ++c) {
        for (int d = 0; d < query.singularCount; ++d) {
          if (c == d) continue;
          const int qdx = query.singular[c].x - query.singular[d].x;
          const int qdy = query.singular[c].y - query.singular[d].y;
          const int ql = static_cast<int>(IntSqrt(static_cast<std::uint32_t>(qdx * qdx + qdy * qdy)));
          const int diff = std::abs(rl - ql);
          if (diff >= 32 || diff >= bestDiff) continue;
          // Query directions plus the rotation give reference directions.
          const int rot = AngleDiff(Atan2Byte(rdx, rdy), Atan2Byte(qdx, qdy));
          if (std::abs(rot) > 32) continue;
          bestDiff = diff;
          rotation = rot;
          found = true;
        }
      }
    }
  }
  if (!found) return -1;
  const int p = rotation & 0xFF;
  smoothed[p] += 22;
  *score = smoothed[p];
  return p;
}

namespace {

// The bins wrapped onto a straight run, p[k] = hist[k - 5], so that the
// eleven-bin sums need no index wrapping and vectorise, as wide as the
// caller's target allows; unsigned so that crafted bins wrap the same in
// any order of summing.
[[gnu::always_inline]] inline void SmoothRotations(const std::int32_t* hist, std::int32_t* s) noexcept {
  std::uint32_t p[256 + 10];
  std::memcpy(p, hist + 251, 5 * sizeof(std::int32_t));
  std::memcpy(p + 5, hist, 256 * sizeof(std::int32_t));
  std::memcpy(p + 261, hist, 5 * sizeof(std::int32_t));
  for (int i = 0; i < 256; ++i) {
    const std::uint32_t* w = p + i;
    s[i] = static_cast<std::int32_t>(w[0] + w[1] + w[2] + w[3] + w[4] + w[5] + w[6] + w[7] + w[8] + w[9] + w[10]);
  }
}

[[gnu::target("avx2")]] void SmoothRotationHistogramWide(const std::int32_t* hist, std::int32_t* s) noexcept {
  SmoothRotations(hist, s);
}

}  // namespace

void SmoothRotationHistogram(const std::int32_t* hist, std::int32_t* s) noexcept { SmoothRotations(hist, s); }

namespace {

// Where the largest of s[from .. to] first is. Which bin leads follows no
// pattern a branch could learn: the largest is found first, in a loop that
// vectorises, then where it first is.
int FirstLargest(const std::int32_t* s, int from, int to) noexcept {
  std::int32_t m = std::numeric_limits<std::int32_t>::min();
  for (int k = from; k <= to; ++k) m = std::max(m, s[k]);
  const std::int32_t* at = s + from;
  while (*at != m) ++at;
  return static_cast<int>(at - s);
}

// FindRotationCandidates on the smoothed histogram, which it changes; wide
// with AVX2.
int RotationCandidatesFromSmoothed(std::int32_t* s, const MatcherTemplate& reference,
                                   const MatcherTemplate& query, RotationCandidates& out, bool wide) noexcept {
  const auto largestWithinLimit = wide ? LargestWithinLimitWide : LargestWithinLimit;
  out.count = 0;
  int p = wide ? FirstOfWide(s, 0, 255, LargestOfWide(s, 0, 255)) : FirstLargest(s, 0, 255);
  int m = s[p];
  if (!WithinLimit(p) && m < 2100) largestWithinLimit(s, p, m);
  const int threshold = std::max(m / 8, 22);
  if (m <= 45) {
    int score = 0;
    const int q = SingularRotationFallback(s, reference, query, &score);
    if (q >= 0 && score > m) {
      p = q;
      m = score;
    }
  }
  if (m <= 15) return 0;
  for (;;) {
    int e = m * 31 / 32;
    int k = 1;
    for (int d = 1; d <= 7; ++d) {
      if (s[(p + d) & 0xFF] >= e) {
        e = s[(p + d) & 0xFF];
        k = d;
      }
      if (s[(p - d) & 0xFF] >= e) {
        e = s[(p - d) & 0xFF];
        k = -d;
      }
    }
    if (WithinLimit(p + k)) p = (p + TruncHalf(k)) & 0xFF;
    std::int64_t w = 0, c = 0;
    for (int i = p - 9; i <= p + 9; ++i) {
      const std::int64_t v = s[i & 0xFF] - m / 2;
      if (v > 0) {
        w += v;
        c += v * i;
      }
    }
    if (w > 0) p = static_cast<int>(((16 * w + c + w / 2) / w - 16) & 0xFF);
    out.angle[out.count] = p;
    out.value[out.count] = m;
    ++out.count;
    if (m > 6400 || out.count == 6) break;
    for (int d = -4; d <= 4; ++d) s[(p + d) & 0xFF] = 0;
    largestWithinLimit(s, p, m);
    if (m <= threshold) break;
  }
  const int n = out.count;
  if (n >= 3) {
    const int d = AngleDiff(out.angle[2], out.angle[0]);
    if (out.value[0] <= 2 * out.value[2] && std::abs(d) > 8 && std::abs(d) <= 14) {
      out.angle[out.count] = (out.angle[0] + d / 2) & 0xFF;
      out.value[out.count++] = 0;
    }
  }
  if (n >= 2) {
    const int d = AngleDiff(out.angle[1], out.angle[0]);
    if (out.value[0] <= 2 * out.value[1] && std::abs(d) > 5 && std::abs(d) <= 14) {
      out.angle[out.count] = (out.angle[0] + d / 2) & 0xFF;
      out.value[out.count++] = 0;
    }
  }
  return out.count;
}

}  // namespace

int FindRotationCandidates(const std::int32_t* hist, std::int32_t* s,
                           const MatcherTemplate& reference, const MatcherTemplate& query,
                           RotationCandidates& out) noexcept {
  if (!Wide()) return FindRotationCandidatesNarrow(hist, s, reference, query, out);
  SmoothRotationHistogramWide(hist, s);
  return RotationCandidatesFromSmoothed(s, reference, query, out, true);
}

int FindRotationCandidatesNarrow(const std::int32_t* hist, std::int32_t* s,
                                 const MatcherTemplate& reference, const MatcherTemplate& query,
                                 RotationCandidates& out) noexcept {
  SmoothRotationHistogram(hist, s);
  return RotationCandidatesFromSmoothed(s, reference, query, out, false);
}

int CentroidOffset(const std::int32_t* s, int size, int p, int t) noexcept {
  std::int64_t b = 0, c = 0;
  if (t >= 0) {
    // Bins outside s are 0, which adds nothing: only those inside are
    // read, their excess taken without branches.
    const int from = std::max(-10, -p), to = std::min(10, size - 1 - p);
    for (int k = from; k <= to; ++k) {
      const std::int64_t v = std::max<std::int64_t>(std::int64_t{s[p + k]} - t, 0);
      b += v;
      c += v * k;
    }
  } else {
    for (int k = -10; k <= 10; ++k) {
      const int at = p + k;
      const std::int64_t v = (at >= 0 && at < size ? s[at] : 0) - t;
      if (v > 0) {
        b += v;
        c += v * k;
      }
    }
  }
  if (b <= 0) return 0;
  std::int64_t cc = 64 * b + c + b / 2;
  while (b > 2048) {
    b >>= 1;
    cc >>= 1;
  }
  const std::int64_t q = (cc * Tables().reciprocal[static_cast<std::size_t>(b)]) >> 24;
  return static_cast<int>(q - 64);
}

namespace {

// The peaks from the eleven-bin sums s[first .. last], the largest of them
// m, the bins' total and the bins themselves (through bin, 0 outside
// 10 .. 1013); sums none of which is negative are searched four a step.
template <typename Bin>
int PeaksFromSums(const std::int32_t* s, int first, int last, std::int32_t m, std::int64_t total,
                  bool notNegative, Bin bin, int peaks[2], bool wide = false) noexcept {
  const int size = last - first + 1;
  const auto firstOf = wide ? FirstOfWide : FirstOf;
  const auto largestOf = wide ? LargestOfWide : LargestOf;
  const int p = firstOf(s, first, last, m);
  auto sum21 = [&](int at) {
    std::int64_t t = 0;
    for (int d = -10; d <= 10; ++d) t += bin(at + d);
    return t;
  };
  const int p1 = p + CentroidOffset(s + first, size, p - first, (4 * m / 3) / 2);
  const std::int64_t t1 = sum21(p1);
  if (t1 <= 128) return 0;
  if (t1 <= 896 || 2 * t1 >= total) {
    peaks[0] = p1;
    return 1;
  }
  // The first largest non-zero value more than 12 bins from p1.
  int q = -1;
  const int leftEnd = std::min(last, p1 - 13), rightStart = std::max(first, p1 + 13);
  if (notNegative) {
    // Then the largest, if above 0, where it first is.
    const std::int32_t m2 = std::max(largestOf(s, first, leftEnd), largestOf(s, rightStart, last));
    if (m2 > 0) {
      q = firstOf(s, first, leftEnd, m2);
      if (q < 0) q = firstOf(s, rightStart, last, m2);
    }
  } else {
    auto scan = [&](int from, int to) {
      for (int k = from; k <= to; ++k) {
        if (s[k] != 0 && (q < 0 || s[k] > s[q])) q = k;
      }
    };
    scan(first, leftEnd);
    scan(rightStart, last);
  }
  if (q >= 0) {
    const int m2 = s[q];
    const bool localPeak = (q == first || m2 >= s[q - 1]) && (q == last || m2 >= s[q + 1]);
    if (localPeak && 3 * std::int64_t{m2} > 2 * std::int64_t{m}) {
      const int q2 = q + CentroidOffset(s + first, size, q - first, (4 * m2 / 3) / 2);
      const std::int64_t t2 = sum21(q2);
      if (3 * t2 > 2 * t1 && std::abs(q2 - p1) > 10) {
        peaks[0] = q2;
        peaks[1] = p1;
        return 2;
      }
    }
  }
  peaks[0] = p1;
  return 1;
}

}  // namespace

int FindTranslationPeaks(const std::int32_t* histogram, int peaks[2]) noexcept {
  return FindTranslationPeaks(histogram, peaks, 0, 1023);
}

int FindTranslationPeaks(const std::int32_t* histogram, int peaks[2], int from, int to) noexcept {
  auto bin = [histogram](int k) -> std::int64_t {
    return k >= 10 && k <= 1013 ? histogram[k] : 0;
  };
  // Every bin outside from .. to is 0, so the scans for the first and last
  // used bins start there.
  int lo = std::max(10, from);
  const int end = std::min(1013, to);
  while (lo <= end && histogram[lo] == 0) ++lo;
  if (lo > end) return 0;
  int hi = end;
  while (histogram[hi] == 0) --hi;
  // Bins from 0 to below 2^21, as votes always are, let the total (of at
  // most 1004 of them) and every eleven-bin sum be taken in 32 bits, without
  // the clamp, in loops that vectorise; other bins are summed wide.
  std::uint32_t narrowTotal = 0, bits = 0;
  for (int k = lo; k <= hi; ++k) {
    narrowTotal += static_cast<std::uint32_t>(histogram[k]);
    bits |= static_cast<std::uint32_t>(histogram[k]);
  }
  const bool large = (bits >> 21) != 0;
  std::int64_t total = narrowTotal;
  if (large) {
    total = 0;
    for (int k = lo; k <= hi; ++k) total += histogram[k];
  }
  // S is 0 outside lo - 5 .. hi + 5; it is computed, and read, within 10
  // more on either side only.
  std::int32_t s[1024];
  const int first = std::max(0, lo - 15), last = std::min(1023, hi + 15);
  {
    // The sums read first - 5 .. last + 6: a copy of lo .. hi with zeros
    // around it reads there without bounds tests.
    constexpr int kPad = 16;
    std::int32_t h[1024 + 2 * kPad];
    std::fill(h + kPad + first - 5, h + kPad + lo, 0);
    std::memcpy(h + kPad + lo, histogram + lo, sizeof(std::int32_t) * static_cast<std::size_t>(hi - lo + 1));
    std::fill(h + kPad + hi + 1, h + kPad + last + 7, 0);
    const std::int32_t* b = h + kPad;
    if (!large) {
      for (int k = first; k <= last; ++k) {
        s[k] = b[k - 5] + b[k - 4] + b[k - 3] + b[k - 2] + b[k - 1] + b[k] + b[k + 1] + b[k + 2] + b[k + 3] +
               b[k + 4] + b[k + 5];
      }
    } else {
      std::int64_t sum = 0;
      for (int d = -5; d <= 5; ++d) sum += b[first + d];
      for (int k = first;; ++k) {
        s[k] = static_cast<std::int32_t>(std::min<std::int64_t>(sum, 0x7FFFFFFF));
        if (k == last) break;
        sum += b[k + 6] - b[k - 5];
      }
    }
  }
  return PeaksFromSums(s, first, last, LargestOf(s, first, last), total, !large, bin, peaks);
}

namespace {

// ElevenBinSums*: the eleven-bin sums s[first .. last] of bins with room
// around them, and the bins' total; the largest sum is returned. Steps may
// read past last + 5, and write s past last (room for 8), into zeros.

// Running totals from first - 6 on, four a step, in 32 bits, which bins
// below 2^21 never pass; every eleven-bin sum is the difference of two.
std::int32_t ElevenBinSumsNarrow(const std::int32_t* bins, int first, int last, std::int32_t* s,
                                 std::uint32_t* total) noexcept {
  const int base = first - 6;
  const int count = last - first + 18;
  std::uint32_t running[1024 + 24];
  __m128i carry = _mm_setzero_si128();
  for (int j = 0; j < count; j += 4) {
    __m128i x = Load(bins + base + j);
    x = _mm_add_epi32(x, _mm_slli_si128(x, 4));
    x = _mm_add_epi32(x, _mm_slli_si128(x, 8));
    x = _mm_add_epi32(x, carry);
    Store(running + j, x);
    carry = _mm_shuffle_epi32(x, 0xFF);
  }
  __m128i largest = _mm_setzero_si128();
  for (int k = first; k <= last; k += 4) {
    const __m128i v = _mm_sub_epi32(Load(running + (k - base + 5)), Load(running + (k - base - 6)));
    Store(s + k, v);
    const __m128i above = _mm_cmpgt_epi32(v, largest);
    largest = _mm_or_si128(_mm_and_si128(above, v), _mm_andnot_si128(above, largest));
  }
  std::int32_t lanes[4];
  Store(lanes, largest);
  *total = running[last + 5 - base];
  return std::max(std::max(lanes[0], lanes[1]), std::max(lanes[2], lanes[3]));
}

// Eight sums a step, each of eleven loads, and the total from the middle
// ones: every bin from first - 5 to last + 5 lies in the steps' middles or
// is 0.
[[gnu::target("avx2")]] std::int32_t ElevenBinSumsWide(const std::int32_t* bins, int first, int last,
                                                       std::int32_t* s, std::uint32_t* total) noexcept {
  __m256i largest = _mm256_setzero_si256(), sum = _mm256_setzero_si256();
  for (int k = first; k <= last; k += 8) {
    const std::int32_t* b = bins + k;
    const __m256i middle = EightBins(b);
    __m256i v = _mm256_add_epi32(_mm256_add_epi32(EightBins(b - 5), EightBins(b - 4)),
                                 _mm256_add_epi32(EightBins(b - 3), EightBins(b - 2)));
    v = _mm256_add_epi32(v, _mm256_add_epi32(_mm256_add_epi32(EightBins(b - 1), middle), EightBins(b + 1)));
    v = _mm256_add_epi32(v, _mm256_add_epi32(_mm256_add_epi32(EightBins(b + 2), EightBins(b + 3)),
                                             _mm256_add_epi32(EightBins(b + 4), EightBins(b + 5))));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(s + k), v);
    largest = _mm256_max_epi32(largest, v);
    sum = _mm256_add_epi32(sum, middle);
  }
  std::int32_t lanes[8];
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(lanes), largest);
  std::uint32_t parts[8];
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(parts), sum);
  std::uint32_t t = 0;
  std::int32_t m = lanes[0];
  for (int k = 0; k < 8; ++k) {
    t += parts[k];
    m = std::max(m, lanes[k]);
  }
  *total = t;
  return m;
}

int PeaksInRoom(const std::int32_t* bins, int peaks[2], int from, int to, bool wide) noexcept {
  // Bins outside 10 .. 1013 are 0 here, so any read of one is.
  int lo = from, hi = to;
  while (lo <= hi && bins[lo] == 0) ++lo;
  if (lo > hi) return 0;
  while (bins[hi] == 0) --hi;
  const int first = std::max(0, lo - 15), last = std::min(1023, hi + 15);
  std::int32_t s[1024 + 8];
  std::uint32_t total = 0;
  const std::int32_t m = (wide ? ElevenBinSumsWide : ElevenBinSumsNarrow)(bins, first, last, s, &total);
  auto bin = [bins](int k) -> std::int64_t { return bins[k]; };
  return PeaksFromSums(s, first, last, m, std::int64_t{total}, true, bin, peaks, wide);
}

}  // namespace

int FindTranslationPeaksInRoom(const std::int32_t* bins, int peaks[2], int from, int to) noexcept {
  return PeaksInRoom(bins, peaks, from, to, Wide());
}

int FindTranslationPeaksInRoomNarrow(const std::int32_t* bins, int peaks[2], int from, int to) noexcept {
  return PeaksInRoom(bins, peaks, from, to, false);
}

namespace {

// Where the vote leaves the ends of the listed matches that agree in
// direction, for the support of its candidates.
struct EndsOut {
  TurnedEnds* ends;
  std::uint16_t* match;
  int count;
};

// Zeros bins[0 .. count - 1], four a step: a call, as a fill can become,
// costs more than the few steps of the ranges votes leave.
void ClearBins(std::int32_t* bins, int count) noexcept {
  int k = 0;
  for (; k + 4 <= count; k += 4) Store(bins + k, _mm_setzero_si128());
  for (; k < count; ++k) bins[k] = 0;
}

// The votes of the listed matches, all agreeing with the rotation.
template <bool kEnds>
int VoteListed(const MatcherMinutia* turned, const MatcherMinutia* reference,
               const MatcherSingularPoint* turnedSingular, const MatcherSingularPoint* refSingular,
               const SingularPair* singularPairs, int singularPairCount, const PairMatch* matches,
               const std::uint16_t* listed, int listedCount, int cy, int cx, std::int32_t* offsetX,
               std::int32_t* offsetY, int candidates[4][2], EndsOut* out) noexcept {
  // The pass's histograms are kept clear, with room around them; others
  // are cleared here.
  if constexpr (!kEnds) {
    std::fill(offsetX, offsetX + 1024, 0);
    std::fill(offsetY, offsetY + 1024, 0);
  }
  // Each end's (y, x) offset in the low lanes of one vector: a minutia is
  // (y, x, direction, bytes). Bins lie within 0 .. 1023, so the range of
  // bins written (for the peak search) is kept in the low 16-bit halves.
  static_assert(offsetof(MatcherMinutia, y) == 0 && offsetof(MatcherMinutia, x) == 4);
  const __m128i centre = _mm_setr_epi32(cy - 512, cx - 512, 0, 0);
  const __m128i reach = _mm_set1_epi32(13);
  const __m128i binMask = _mm_set1_epi32(1023);
  __m128i low = _mm_set1_epi32(1024), high = _mm_set1_epi32(-1);
  TurnedEnds* const ends = kEnds ? out->ends : nullptr;
  std::uint16_t* const endMatch = kEnds ? out->match : nullptr;
  int endCount = 0;
  for (int e = 0; e < listedCount; ++e) {
    const PairMatch& m = matches[listed[e]];
    const __m128i g1 = _mm_sub_epi32(Load(reference + m.refI), Load(turned + m.query1));
    const __m128i g2 = _mm_sub_epi32(Load(reference + m.refJ), Load(turned + m.query2));
    if constexpr (kEnds) {
      // Both direction differences' low bytes within -16 .. 16, as a
      // signed 256th: 0 .. 32 once 16 is added.
      const __m128i turns = _mm_and_si128(_mm_add_epi32(_mm_unpackhi_epi32(g1, g2), _mm_set1_epi32(16)),
                                          _mm_set1_epi32(0xFF));
      const __m128i turnFar = _mm_cmpgt_epi32(turns, _mm_set1_epi32(32));
      Store(ends + endCount, _mm_unpacklo_epi64(g1, g2));
      endMatch[endCount] = listed[e];
      endCount += (_mm_movemask_ps(_mm_castsi128_ps(turnFar)) & 0b0011) == 0;
    }
    const __m128i diff = _mm_sub_epi32(g1, g2);
    const __m128i sign = _mm_srai_epi32(diff, 31);
    const __m128i apart = _mm_cmpgt_epi32(_mm_sub_epi32(_mm_xor_si128(diff, sign), sign), reach);
    if (_mm_movemask_ps(_mm_castsi128_ps(apart)) & 0b0011) continue;
    // The mean offset, truncated toward 0.
    const __m128i sum = _mm_add_epi32(g1, g2);
    const __m128i mean = _mm_srai_epi32(_mm_add_epi32(sum, _mm_srli_epi32(sum, 31)), 1);
    const __m128i bin = _mm_and_si128(_mm_sub_epi32(mean, centre), binMask);
    const int w = kTranslationVoteWeight[m.wAlpha - 8u] + kTranslationVoteWeight[m.wBeta - 8u];
    offsetY[_mm_cvtsi128_si32(bin)] += w;
    offsetX[_mm_cvtsi128_si32(_mm_shuffle_epi32(bin, 1))] += w;
    low = _mm_min_epi16(low, bin);
    high = _mm_max_epi16(high, bin);
  }
  if constexpr (kEnds) out->count = endCount;
  int loY = _mm_cvtsi128_si32(low), loX = _mm_cvtsi128_si32(_mm_shuffle_epi32(low, 1));
  int hiY = _mm_cvtsi128_si32(high), hiX = _mm_cvtsi128_si32(_mm_shuffle_epi32(high, 1));
  for (int k = 0; k < singularPairCount && k < 3; ++k) {
    const MatcherSingularPoint& r = refSingular[singularPairs[k].ref];
    const MatcherSingularPoint& q = turnedSingular[singularPairs[k].query];
    const int oy = r.y - q.y - cy + 512;
    const int ox = r.x - q.x - cx + 512;
    // Bins outside the histogram are skipped, not wrapped.
    for (int d = -10; d <= 10; ++d) {
      if (ox + d >= 0 && ox + d < 1024) offsetX[ox + d] += 4;
      if (oy + d >= 0 && oy + d < 1024) offsetY[oy + d] += 4;
    }
    loX = std::min(loX, std::max(ox - 10, 0));
    hiX = std::max(hiX, std::min(ox + 10, 1023));
    loY = std::min(loY, std::max(oy - 10, 0));
    hiY = std::max(hiY, std::min(oy + 10, 1023));
  }
  // At most 1400 votes of 128 and three singular stamps of 4: bins the
  // peak search sums narrow.
  int px[2], py[2];
  int nx = 0, ny = 0;
  if constexpr (kEnds) {
    // Bins outside 10 .. 1013 count for nothing: cleared first, then the
    // rest of what the votes wrote once the peaks are found.
    ClearBins(offsetX, 10);
    ClearBins(offsetX + 1014, 10);
    ClearBins(offsetY, 10);
    ClearBins(offsetY + 1014, 10);
    nx = FindTranslationPeaksInRoom(offsetX, px, std::max(loX, 10), std::min(hiX, 1013));
    ny = FindTranslationPeaksInRoom(offsetY, py, std::max(loY, 10), std::min(hiY, 1013));
    ClearBins(offsetX + loX, hiX - loX + 1);
    ClearBins(offsetY + loY, hiY - loY + 1);
  } else {
    nx = FindTranslationPeaks(offsetX, px, loX, hiX);
    ny = FindTranslationPeaks(offsetY, py, loY, hiY);
  }
  if (nx == 0 || ny == 0) return 0;
  int count = 0;
  for (int a = 0; a < ny; ++a) {
    for (int b = 0; b < nx; ++b) {
      candidates[count][0] = py[a] - 512 + cy;
      candidates[count][1] = px[b] - 512 + cx;
      ++count;
    }
  }
  return count;
}

// Four matches a step: a match's query angle is the top byte of its first
// word, its reference phi of its second. Each step writes four entries, at
// most up to its last match, and keeps as many as agree; with kTurns each
// match's turn goes to turns[k] too.
static_assert(offsetof(PairMatch, queryAngle) == 3 && offsetof(PairMatch, refPhi) == 7);
template <bool kTurns>
int ListAgreeing(const PairMatch* matches, int matchCount, int theta, std::uint16_t* agreeing,
                 std::uint8_t* turns, int base = 0) noexcept {
  const int bias = 9 - theta;
  const __m128i biasV = _mm_set1_epi32(bias);
  const __m128i lowByte = _mm_set1_epi32(0xFF);
  const __m128i within = _mm_set1_epi32(19);
  int n = 0, k = 0;
  for (; k + 4 <= matchCount; k += 4) {
    const __m128i t0 = _mm_unpacklo_epi32(Load(matches + k), Load(matches + k + 1));
    const __m128i t1 = _mm_unpacklo_epi32(Load(matches + k + 2), Load(matches + k + 3));
    const __m128i angle = _mm_srli_epi32(_mm_unpacklo_epi64(t0, t1), 24);
    const __m128i phi = _mm_srli_epi32(_mm_unpackhi_epi64(t0, t1), 24);
    const __m128i turn = _mm_sub_epi32(phi, angle);
    if constexpr (kTurns) {
      const __m128i bytes = _mm_and_si128(turn, lowByte);
      const __m128i packed = _mm_packus_epi16(_mm_packs_epi32(bytes, bytes), bytes);
      const std::uint32_t four = static_cast<std::uint32_t>(_mm_cvtsi128_si32(packed));
      std::memcpy(turns + k, &four, sizeof four);
    }
    const __m128i v = _mm_and_si128(_mm_add_epi32(turn, biasV), lowByte);
    const int mask = _mm_movemask_ps(_mm_castsi128_ps(_mm_cmplt_epi32(v, within)));
    const std::uint64_t at = kBitPositions[static_cast<std::size_t>(mask)] +
                             static_cast<std::uint64_t>(base + k) * 0x0001000100010001u;
    std::memcpy(agreeing + n, &at, sizeof at);
    n += kBitCounts[static_cast<std::size_t>(mask)];
  }
  for (; k < matchCount; ++k) {
    const auto turn = static_cast<std::uint8_t>(matches[k].refPhi - matches[k].queryAngle);
    if constexpr (kTurns) turns[k] = turn;
    agreeing[n] = static_cast<std::uint16_t>(base + k);
    n += static_cast<std::uint8_t>(turn + bias) <= 18;
  }
  return n;
}

[[gnu::target("avx2")]] inline __m256i TwoMatches(const PairMatch* m) noexcept {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(m));
}

[[gnu::target("avx2")]] int ListAgreeingWide(const PairMatch* matches, int matchCount, int theta,
                                             std::uint16_t* agreeing, std::uint8_t* turns) noexcept {
  const int bias = 9 - theta;
  const __m256i biasV = _mm256_set1_epi32(bias);
  const __m256i lowByte = _mm256_set1_epi32(0xFF);
  const __m256i within = _mm256_set1_epi32(19);
  int n = 0, k = 0;
  for (; k + 8 <= matchCount; k += 8) {
    const __m256i t0 = _mm256_unpacklo_epi32(TwoMatches(matches + k), TwoMatches(matches + k + 2));
    const __m256i t1 = _mm256_unpacklo_epi32(TwoMatches(matches + k + 4), TwoMatches(matches + k + 6));
    const __m256i angle = _mm256_srli_epi32(_mm256_unpacklo_epi64(t0, t1), 24);
    const __m256i phi = _mm256_srli_epi32(_mm256_unpackhi_epi64(t0, t1), 24);
    const __m256i turn = _mm256_sub_epi32(phi, angle);
    // Bytes of matches 0, 2, 4, 6 in the low half, 1, 3, 5, 7 in the high.
    const __m256i bytes = _mm256_and_si256(turn, lowByte);
    const __m256i packed = _mm256_packus_epi16(_mm256_packs_epi32(bytes, bytes), bytes);
    const __m128i ordered =
        _mm_unpacklo_epi8(_mm256_castsi256_si128(packed), _mm256_extracti128_si256(packed, 1));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(turns + k), ordered);
    const __m256i v = _mm256_and_si256(_mm256_add_epi32(turn, biasV), lowByte);
    const int mask = _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpgt_epi32(within, v)));
    Store(agreeing + n, _mm_add_epi16(Load(kInterleaved.at[mask]), _mm_set1_epi16(static_cast<short>(k))));
    n += kInterleaved.count[mask];
  }
  return n + ListAgreeing<true>(matches + k, matchCount - k, theta, agreeing + n, turns + k, k);
}

}  // namespace

int ListAgreeingMatches(const PairMatch* matches, int matchCount, int theta,
                        std::uint16_t* agreeing) noexcept {
  return ListAgreeing<false>(matches, matchCount, theta, agreeing, nullptr);
}

int ListAgreeingMatches(const PairMatch* matches, int matchCount, int theta, std::uint16_t* agreeing,
                        std::uint8_t* turns) noexcept {
  if (Wide()) return ListAgreeingWide(matches, matchCount, theta, agreeing, turns);
  return ListAgreeing<true>(matches, matchCount, theta, agreeing, turns);
}

int ListAgreeingMatchesNarrow(const PairMatch* matches, int matchCount, int theta, std::uint16_t* agreeing,
                              std::uint8_t* turns) noexcept {
  return ListAgreeing<true>(matches, matchCount, theta, agreeing, turns);
}

int ListAgreeingTurns(const std::uint8_t* turns, int matchCount, int theta, std::uint16_t* agreeing) noexcept {
  // Sixteen turns a step: within 9 of theta when turn + 9 - theta, as a
  // byte, is at most 18. Each half of a step writes eight entries.
  const __m128i bias = _mm_set1_epi8(static_cast<char>(9 - theta));
  const __m128i most = _mm_set1_epi8(18);
  int n = 0;
  for (int k = 0; k < matchCount; k += 16) {
    const __m128i v = _mm_add_epi8(Load(turns + k), bias);
    int mask = _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(v, most), v));
    if (matchCount - k < 16) mask &= (1 << (matchCount - k)) - 1;
    for (int half = 0; half < 16; half += 8) {
      const int bits = (mask >> half) & 0xFF;
      const __m128i at = _mm_add_epi16(Load(kBytePositions.at[bits]), _mm_set1_epi16(static_cast<short>(k + half)));
      Store(agreeing + n, at);
      n += kBytePositions.count[bits];
    }
  }
  return n;
}

int VoteTranslations(const MatcherMinutia* turned, const MatcherMinutia* reference,
                     const MatcherSingularPoint* turnedSingular,
                     const MatcherSingularPoint* refSingular, const SingularPair* singularPairs,
                     int singularPairCount, PairMatch* matches, int matchCount, int cy, int cx,
                     int theta, std::int32_t* offsetX, std::int32_t* offsetY,
                     int candidates[4][2]) noexcept {
  // The list as the pass makes it, with every match's mark set from it.
  std::uint16_t listed[kPairCapacity + 1];
  const int n = ListAgreeingMatches(matches, matchCount, theta, listed);
  for (int k = 0; k < matchCount; ++k) matches[k].agrees = 0;
  for (int e = 0; e < n; ++e) matches[listed[e]].agrees = 1;
  return VoteListed<false>(turned, reference, turnedSingular, refSingular, singularPairs, singularPairCount,
                    matches, listed, n, cy, cx, offsetX, offsetY, candidates, nullptr);
}

int PairSingularPoints(SingularPair* out, int queryCount, int referenceCount) noexcept {
  int n = 0;
  for (int r = 0; r < referenceCount && n < 2; ++r) {
    for (int q = 0; q < queryCount && n < 2; ++q) out[n++] = SingularPair{r, q};
  }
  return n;
}

int SingularScore(const SingularPair* pairs, int count, const MatcherSingularPoint* query,
                  const MatcherSingularPoint* reference) noexcept {
  int sum = 0, b = 0;
  for (int k = 0; k < count; ++k) {
    b += 32;
    const std::int64_t dx = reference[pairs[k].ref].x - query[pairs[k].query].x;
    const std::int64_t dy = reference[pairs[k].ref].y - query[pairs[k].query].y;
    const std::int64_t d2 = dx * dx + dy * dy;
    if (d2 > 529) continue;
    const int f = static_cast<int>(IntSqrt(static_cast<std::uint32_t>(d2)));
    if (f <= 15) sum += 21 * (24 - f - f / 2);
  }
  return std::max(sum, b);
}

namespace {

// D of the turned query minutiae (the agreeing matches listed) at the
// translation candidate with the most support, where it leaves them, with
// that candidate's supports and assignment; 0 when none has enough support.
// *offsetY and *offsetX receive the translation.
int AlignedSupport(PassArea& area, const MatcherTemplate& ref, const MatcherTemplate& query,
                   const PassLists& lists, int refCount, const SingularPair* singularPairs, int np,
                   int agreeingCount, int cy, int cx, int* offsetY, int* offsetX,
                   int* assignedCount, std::int16_t* knownSupport) noexcept {
  int candidates[4][2];
  // The ends of the matches that can have support at any move, found by
  // the vote, which reads them anyway.
  TurnedEnds ends[kPairCapacity + 8];
  std::uint16_t endMatch[kPairCapacity + 1];
  EndsOut out{ends, endMatch, 0};
  const int nt = VoteListed<true>(area.turned, ref.minutiae, area.turnedSingular, ref.singular, singularPairs, np,
                            area.matches, area.agreeing, agreeingCount, cy, cx, area.offsetX + kTranslationRoom,
                            area.offsetY + kTranslationRoom, candidates, &out);
  if (nt == 0) return 0;
  std::fill(ends + out.count, ends + out.count + 7, TurnedEnds{});
  std::uint16_t closeLists[2][kPairCapacity + 8];
  std::uint16_t* close = closeLists[0];
  std::uint16_t* keptClose = closeLists[1];
  int bestSupport = -1, kept = 0, keptCount = 0;
  for (int k = 0; k < nt; ++k) {
    int closeCount = 0;
    const int support = MovedSupport(ref.minutiae, area.turned, lists, area.matches, ends, endMatch, out.count,
                                     candidates[k][0], candidates[k][1], knownSupport, close, &closeCount);
    if (support > bestSupport) {
      bestSupport = support;
      kept = k;
      keptCount = closeCount;
      std::swap(close, keptClose);
    }
  }
  if (bestSupport < kLeastSupport) return 0;
  TranslateMinutiae(area.turned, query.count, candidates[kept][1], candidates[kept][0]);
  *offsetY = candidates[kept][0];
  *offsetX = candidates[kept][1];
  // The matches with support at that move, in list order, their weights
  // set: the others have none, and the assignment reads these only.
  int supported = 0;
  for (int w = 0; w < keptCount; ++w) {
    const int k = endMatch[keptClose[w]];
    area.matches[k].support = static_cast<std::uint8_t>(knownSupport[k]);
    keptClose[supported] = static_cast<std::uint16_t>(k);
    supported += knownSupport[k] != 0;
  }
  int partial = 0;
  const int total = AssignSupportedMatches(&partial, assignedCount, area.assigned, area.assignment, refCount,
                                           query.count, lists.supportWindow, area.matches, keptClose, supported);
  const int nq = lists.queryNormaliser, nr = lists.referenceNormaliser;
  return (nq > 64 ? partial * 64 / nq : partial) + (nr > 64 ? total * 64 / nr : total);
}

// The neighbour features of both slots, which only the scoring reads, are
// worked out before the first scoring of a slot; the turned copy of the
// query, made before, takes them over (it is index for index the slot's).
void SettleNeighbours(MatcherState& state, int refCount, MatcherMinutia* turned) noexcept {
  SettleNeighbourFeature(state.slotA, refCount);
  const MatcherTemplate& query = state.slotB;
  if (!SettleNeighbourFeature(state.slotB, query.count)) return;
  for (int k = 0; k < query.count; ++k) {
    turned[k].neighbourAngle = query.minutiae[k].neighbourAngle;
    turned[k].neighbourCurvature = query.minutiae[k].neighbourCurvature;
  }
}

}  // namespace

std::uint32_t RunMatcherPass(MatcherState& state, int pass) noexcept {
  PassArea& area = PassAreaOf(state.workspace);
  const MatcherTemplate& ref = state.slotA;
  const MatcherTemplate& query = state.slotB;
  const int refCount = state.referenceCount;
  if (pass == 1) {
    if (!BuildQueryPairs(state)) return 0;
  }
  const PassLists& lists = area.lists[pass == 1 ? 0 : 1];
  if (lists.referenceCount < 4 || lists.queryCount < 3) return 0;
  const int matchCount =
      FindPairMatches(lists, query.minutiae, area.matches, area.rotationHistogram);
  // Every run of the pass turns the same query minutiae by its rotation.
  std::int16_t knownSupport[kPairCapacity + 1];
  std::fill(knownSupport, knownSupport + matchCount, std::int16_t{-1});
  bool turnsRead = false;
  std::uint8_t* turns = area.turns;
  std::uint16_t* agreeing = area.agreeing;
  ClearBins(area.offsetY, static_cast<int>(std::size(area.offsetY)));
  ClearBins(area.offsetX, static_cast<int>(std::size(area.offsetX)));
  SingularPair singularPairs[2];
  RotationCandidates rc{};
  if (FindRotationCandidates(area.rotationHistogram, area.smoothed, ref, query, rc) == 0) {
    const int n = PairSingularPoints(singularPairs, query.singularCount, ref.singularCount);
    return static_cast<std::uint32_t>(SingularScore(singularPairs, n, query.singular, ref.singular));
  }

  bool tried[256] = {};
  std::int64_t best = 0;
  int bestRotation = 0;
  // A best from which the stored result is proven to reach the caller's
  // enough: pass 1 above the pass-2 window (no pass 2 follows), pass 2 such
  // that the mean of the two passes reaches it.
  std::int64_t enough = std::numeric_limits<std::int64_t>::max();
  if (state.enoughResult != 0) {
    enough = pass == 1 ? std::max<std::int64_t>(state.enoughResult, std::int64_t{state.params.passWindowHigh} * 32 + 1)
                       : 2 * std::int64_t{state.enoughResult} - state.passOneResult;
  }
  for (int ci = 0; ci < rc.count && best < enough; ++ci) {
    int theta = rc.angle[ci];
    bool refinement = false;
    int previousD = -1;
    for (;;) {
      tried[theta] = true;
      MatcherMinutia* turned = area.turned;
      MatcherSingularPoint* turnedSingular = area.turnedSingular;
      int cy = 180, cx = 180;
      if (theta == 0) {
        std::memcpy(turned, query.minutiae, sizeof(MatcherMinutia) * static_cast<std::size_t>(query.count));
        std::memcpy(turnedSingular, query.singular,
                    sizeof(MatcherSingularPoint) * static_cast<std::size_t>(query.singularCount));
        cy = cx = 0;
      } else {
        RotateMinutiae(turned, query.minutiae, query.count, cy, cx, theta);
        RotateSingularPoints(turnedSingular, query.singular, query.singularCount, theta);
      }
      const int np = PairSingularPoints(singularPairs, query.singularCount, ref.singularCount);
      std::int64_t result;
      int agreeingCount = 0;
      if (turnsRead) {
        agreeingCount = ListAgreeingTurns(turns, matchCount, theta, agreeing);
      } else {
        agreeingCount = ListAgreeingMatches(area.matches, matchCount, theta, agreeing, turns);
        std::fill(turns + matchCount, turns + matchCount + 16, std::uint8_t{0});
        turnsRead = true;
      }
      int offsetY = 0, offsetX = 0, assignedCount = 0;
      const int d = AlignedSupport(area, ref, query, lists, refCount, singularPairs, np, agreeingCount, cy, cx,
                                   &offsetY, &offsetX, &assignedCount, knownSupport);
      int correction = 0;
      // Whether a positive score of this run leads to a refinement run.
      bool refines = false;
      if (!(d < kLeastSupport || (!WithinLimit(theta) && d < 2816))) {
        for (int k = 0; k < query.singularCount; ++k) {
          turnedSingular[k].x += offsetX;
          turnedSingular[k].y += offsetY;
        }
        correction = FitAffineAlignment(turned, query.count, ref.minutiae, turnedSingular,
                                        query.singularCount, area.assigned, assignedCount);
        const int next = (theta + correction) & 0xFF;
        refines = !refinement && std::abs(correction) >= 3 && !tried[next];
        for (int later = ci + 1; later < rc.count && refines; ++later) {
          refines = std::abs(AngleDiff(rc.angle[later], next)) > 1;
        }
        if (correction == 0 && d == previousD) {
          result = d;
        } else {
          SettleNeighbours(state, refCount, turned);
          ScoreInput in{};
          in.query = turned;
          in.queryCount = query.count;
          in.reference = ref.minutiae;
          in.referenceCount = refCount;
          in.querySingular = turnedSingular;
          in.querySingularCount = query.singularCount;
          in.refSingular = ref.singular;
          in.refSingularCount = ref.singularCount;
          in.qualityA = ref.quality;
          in.qualityB = query.quality;
          in.support = d;
          in.theta = theta;
          in.correction = correction;
          // A score not above the best so far changes nothing but, when it
          // is above 0, whether a refinement run follows.
          in.floor = best;
          in.positiveMatters = refines;
          result = ScoreCorrespondences(in, area.score, nullptr);
        }
      } else {
        result = SingularScore(singularPairs, np, turnedSingular, ref.singular);
      }
      if (refines && result > 0 && result < enough) {
        if (result > best) {
          best = result;
          bestRotation = theta;
        }
        theta = (theta + correction) & 0xFF;
        refinement = true;
        previousD = d;
        continue;
      }
      if (result > best) {
        best = result;
        bestRotation = theta;
      }
      break;
    }
  }
  area.bestRotation = bestRotation;
  state.bestRotation = bestRotation;
  const auto value = static_cast<std::uint32_t>(std::min<std::int64_t>(best, 0xFFFFFFFF));
  if (pass == 1 && PassTwoWanted(state, value)) PreparePassTwo(state);
  return value;
}

}  // namespace fpalgo
