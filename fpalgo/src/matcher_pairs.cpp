// Pair lists of the two templates and the correspondences between them.
// Pairs are described by length and by the directions of their minutiae
// relative to the joining line, which a turn or move leaves unchanged.
#include <immintrin.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>

#include "fpalgo/matcher_stages.h"
#include "fpalgo/matcher_area.h"
#include "vector_io.h"
#include "wide_pack.h"

namespace fpalgo {

PassArea& PassAreaOf(std::uint8_t* workspace) noexcept {
  return *reinterpret_cast<PassArea*>(workspace + kPassAreaOffset);
}

namespace {

constexpr int kMostMinutiae = 128;

// Within these coordinates every difference is a 16-bit number, so both
// squares and their sum come from one multiply-add.
constexpr std::int32_t kShortCoordinate = 1 << 14;

bool ShortCoordinates(const MatcherMinutia* m, int count) {
  bool inside = true;
  for (int k = 0; k < count; ++k) {
    inside &= static_cast<std::uint32_t>(m[k].x + kShortCoordinate) < 2u * kShortCoordinate;
    inside &= static_cast<std::uint32_t>(m[k].y + kShortCoordinate) < 2u * kShortCoordinate;
  }
  return inside;
}

void ListPairsScalar(KeySink& sink, const MatcherMinutia* m, int count, std::uint32_t bound) {
  for (int i = 0; i < count; ++i) {
    for (int j = i + 1; j < count; ++j) {
      const std::int64_t dx = m[j].x - m[i].x, dy = m[j].y - m[i].y;
      const std::uint64_t d = static_cast<std::uint64_t>(dx * dx + dy * dy);
      // The key is made only within the bound: D x 16384 would not fit beyond.
      if (d <= bound) sink.Put(static_cast<std::uint32_t>(d * 16384 + i * 128 + j));
    }
  }
}

// x and y as the 16-bit halves of one word (x low), so that one 16-bit
// subtraction and one multiply-add give a pair's squared length.
inline std::uint32_t PackedXY(const MatcherMinutia& m) {
  return (static_cast<std::uint32_t>(m.x) & 0xFFFF) | static_cast<std::uint32_t>(m.y) << 16;
}

// What both vector listings start from: the coordinates packed, zeros for
// a step of 8 past the last, and the bound and the split as signed words.
// Keys are compared as signed words: x - 2^31 keeps the order of unsigned x.
struct PackedPoints {
  alignas(32) std::uint32_t xy[kMostMinutiae + 8] = {};
  std::int32_t bound;
  std::int32_t split;

  PackedPoints(const MatcherMinutia* m, int count, std::uint32_t pairBound, std::uint32_t keySplit)
      : bound(static_cast<std::int32_t>(std::min<std::uint32_t>(pairBound, 0x7FFFFFFF))),
        split(static_cast<std::int32_t>(keySplit ^ 0x80000000u)) {
    for (int k = 0; k < count; ++k) xy[k] = PackedXY(m[k]);
  }
};

// Four pairs (i, j) a step, x and y as the 16-bit halves of one word; a
// step whose pairs all go to one side (most of them: minutiae come sorted
// by row, so lengths mostly grow along a row) is stored whole.
void ListPairsPacked(KeySink& sink, const MatcherMinutia* m, int count, std::uint32_t bound) {
  const PackedPoints points(m, count, bound, sink.split);
  const __m128i boundV = _mm_set1_epi32(points.bound);
  const __m128i countV = _mm_set1_epi32(count);
  const __m128i flip = _mm_set1_epi32(std::numeric_limits<std::int32_t>::min());
  const __m128i splitV = _mm_set1_epi32(points.split);
  for (int i = 0; i + 1 < count; ++i) {
    const __m128i at = _mm_set1_epi32(static_cast<std::int32_t>(points.xy[i]));
    __m128i j = _mm_add_epi32(_mm_set1_epi32(i + 1), _mm_setr_epi32(0, 1, 2, 3));
    const __m128i row = _mm_set1_epi32(i * 128);
    for (int first = i + 1; first < count; first += 4, j = _mm_add_epi32(j, _mm_set1_epi32(4))) {
      const __m128i diff = _mm_sub_epi16(Load(points.xy + first), at);
      const __m128i d = _mm_madd_epi16(diff, diff);
      const __m128i key = _mm_add_epi32(_mm_slli_epi32(d, 14), _mm_add_epi32(row, j));
      const __m128i within = _mm_andnot_si128(_mm_cmpgt_epi32(d, boundV), _mm_cmpgt_epi32(countV, j));
      const __m128i low = _mm_andnot_si128(_mm_cmpgt_epi32(_mm_xor_si128(key, flip), splitV), within);
      const int passing = _mm_movemask_ps(_mm_castsi128_ps(within));
      const int lowOnes = _mm_movemask_ps(_mm_castsi128_ps(low));
      if (passing == 0) continue;
      if (lowOnes == 0xF) {
        Store(sink.keys + sink.below, key);
        sink.below += 4;
        continue;
      }
      if (passing == 0xF && lowOnes == 0) {
        Store(sink.above + sink.over, key);
        sink.over += 4;
        continue;
      }
      alignas(16) std::uint32_t keys[4];
      Store(keys, key);
      for (unsigned bits = static_cast<unsigned>(passing); bits != 0; bits &= bits - 1) {
        sink.Put(keys[std::countr_zero(bits)]);
      }
    }
  }
}

constexpr int kMostPairs = kMostMinutiae * (kMostMinutiae - 1) / 2;

// Eight pairs a step, each side's keys packed without a branch, whole
// steps stored: the shorter keys into a list of their own with room for a
// step past their end, as the caller's list may have none.
[[gnu::target("avx2")]] void ListPairsWide(KeySink& sink, const MatcherMinutia* m, int count, std::uint32_t bound) {
  const PackedPoints points(m, count, bound, sink.split);
  std::uint32_t low[kMostPairs + 8];
  std::uint32_t* high = sink.above;
  int lowCount = 0, highCount = 0;
  const __m256i boundV = _mm256_set1_epi32(points.bound);
  const __m256i countV = _mm256_set1_epi32(count);
  const __m256i flip = _mm256_set1_epi32(std::numeric_limits<std::int32_t>::min());
  const __m256i splitV = _mm256_set1_epi32(points.split);
  for (int i = 0; i + 1 < count; ++i) {
    const __m256i at = _mm256_set1_epi32(static_cast<std::int32_t>(points.xy[i]));
    __m256i j = _mm256_add_epi32(_mm256_set1_epi32(i + 1), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
    const __m256i row = _mm256_set1_epi32(i * 128);
    for (int first = i + 1; first < count; first += 8, j = _mm256_add_epi32(j, _mm256_set1_epi32(8))) {
      const __m256i diff =
          _mm256_sub_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(points.xy + first)), at);
      const __m256i d = _mm256_madd_epi16(diff, diff);
      const __m256i key = _mm256_add_epi32(_mm256_slli_epi32(d, 14), _mm256_add_epi32(row, j));
      const __m256i within = _mm256_andnot_si256(_mm256_cmpgt_epi32(d, boundV), _mm256_cmpgt_epi32(countV, j));
      const __m256i above = _mm256_and_si256(_mm256_cmpgt_epi32(_mm256_xor_si256(key, flip), splitV), within);
      const int passing = _mm256_movemask_ps(_mm256_castsi256_ps(within));
      const int longer = _mm256_movemask_ps(_mm256_castsi256_ps(above));
      lowCount += StorePacked(low + lowCount, key, passing & ~longer);
      highCount += StorePacked(high + highCount, key, longer);
    }
  }
  std::copy(low, low + lowCount, sink.keys);
  sink.below = lowCount;
  sink.over = highCount;
}

int ListPairs(KeySink& sink, const MatcherMinutia* m, int count, std::uint32_t bound, bool wide) {
  count = std::min(count, kMostMinutiae);
  if (!ShortCoordinates(m, count)) {
    ListPairsScalar(sink, m, count, bound);
  } else if (wide) {
    ListPairsWide(sink, m, count, bound);
  } else {
    ListPairsPacked(sink, m, count, bound);
  }
  return sink.Join();
}

int ListPairsInto(std::uint32_t* keys, const MatcherMinutia* m, int count, std::uint32_t bound, bool wide) {
  std::uint32_t none[8];  // no key lies above the split
  KeySink sink{keys, none, 0xFFFFFFFFu};
  return ListPairs(sink, m, count, bound, wide);
}

}  // namespace

int ListMinutiaPairs(std::uint32_t* keys, const MatcherMinutia* m, int count,
                     std::uint32_t bound) noexcept {
  return ListPairsInto(keys, m, count, bound, Wide());
}

int ListMinutiaPairsNarrow(std::uint32_t* keys, const MatcherMinutia* m, int count,
                           std::uint32_t bound) noexcept {
  return ListPairsInto(keys, m, count, bound, false);
}

namespace {

// ceil(sqrt(d)) for d below 2^18, where the double's root is exact enough
// that only a perfect square's floor needs care.
inline std::uint16_t CeilSqrt(std::uint32_t d) {
  auto s = static_cast<std::uint32_t>(std::sqrt(static_cast<double>(d)));
  s += s * s < d ? 1 : 0;
  return static_cast<std::uint16_t>(s);
}

// Four keys at a time: a single float's root is exact enough too for
// lengths below 2^18, the square of a root below 2^9 is one multiply-add of
// 16-bit halves, and each record is the words (d, n, 0, i | j << 8).
inline void ExpandFourKeys(MinutiaPair* out, const std::uint32_t* keys) {
  const __m128i key = Load(keys);
  const __m128i d = _mm_srli_epi32(key, 14);
  const __m128i root = _mm_cvttps_epi32(_mm_sqrt_ps(_mm_cvtepi32_ps(d)));
  const __m128i below = _mm_cmplt_epi32(_mm_madd_epi16(root, root), d);
  // At least 2, compared as 16-bit halves: each word's upper half is 0.
  const __m128i n = _mm_max_epi16(_mm_sub_epi32(root, below), _mm_set1_epi32(2));
  const __m128i lowSeven = _mm_set1_epi32(127);
  const __m128i ij = _mm_or_si128(_mm_and_si128(_mm_srli_epi32(key, 7), lowSeven),
                                  _mm_slli_epi32(_mm_and_si128(key, lowSeven), 8));
  const __m128i zero = _mm_setzero_si128();
  const __m128i dnLow = _mm_unpacklo_epi32(d, n), dnHigh = _mm_unpackhi_epi32(d, n);
  const __m128i ijLow = _mm_unpacklo_epi32(zero, ij), ijHigh = _mm_unpackhi_epi32(zero, ij);
  auto* to = reinterpret_cast<__m128i*>(out);
  Store(to, _mm_unpacklo_epi64(dnLow, ijLow));
  Store(to + 1, _mm_unpackhi_epi64(dnLow, ijLow));
  Store(to + 2, _mm_unpacklo_epi64(dnHigh, ijHigh));
  Store(to + 3, _mm_unpackhi_epi64(dnHigh, ijHigh));
}

// The same eight keys a step: records 0 and 4, 1 and 5, ... come out of
// the in-lane interleaves and are paired up across the lanes.
[[gnu::target("avx2")]] void ExpandEightKeys(MinutiaPair* out, const std::uint32_t* keys) {
  const __m256i key = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(keys));
  const __m256i d = _mm256_srli_epi32(key, 14);
  const __m256i root = _mm256_cvttps_epi32(_mm256_sqrt_ps(_mm256_cvtepi32_ps(d)));
  const __m256i below = _mm256_cmpgt_epi32(d, _mm256_madd_epi16(root, root));
  const __m256i n = _mm256_max_epi16(_mm256_sub_epi32(root, below), _mm256_set1_epi32(2));
  const __m256i lowSeven = _mm256_set1_epi32(127);
  const __m256i ij = _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi32(key, 7), lowSeven),
                                     _mm256_slli_epi32(_mm256_and_si256(key, lowSeven), 8));
  const __m256i zero = _mm256_setzero_si256();
  const __m256i dnLow = _mm256_unpacklo_epi32(d, n), dnHigh = _mm256_unpackhi_epi32(d, n);
  const __m256i ijLow = _mm256_unpacklo_epi32(zero, ij), ijHigh = _mm256_unpackhi_epi32(zero, ij);
  const __m256i r04 = _mm256_unpacklo_epi64(dnLow, ijLow), r15 = _mm256_unpackhi_epi64(dnLow, ijLow);
  const __m256i r26 = _mm256_unpacklo_epi64(dnHigh, ijHigh), r37 = _mm256_unpackhi_epi64(dnHigh, ijHigh);
  auto* to = reinterpret_cast<__m256i*>(out);
  _mm256_storeu_si256(to, _mm256_permute2x128_si256(r04, r15, 0x20));
  _mm256_storeu_si256(to + 1, _mm256_permute2x128_si256(r26, r37, 0x20));
  _mm256_storeu_si256(to + 2, _mm256_permute2x128_si256(r04, r15, 0x31));
  _mm256_storeu_si256(to + 3, _mm256_permute2x128_si256(r26, r37, 0x31));
}

[[gnu::target("avx2")]] int ExpandWide(MinutiaPair* out, const std::uint32_t* keys, int first, int end) {
  int k = first;
  for (; k + 8 <= end; k += 8) ExpandEightKeys(out + k, keys + k);
  return k;
}

void ExpandKeys(MinutiaPair* out, const std::uint32_t* keys, int first, int end, bool wide) {
  static_assert(offsetof(MinutiaPair, n) == 4 && offsetof(MinutiaPair, i) == 12 && offsetof(MinutiaPair, j) == 13);
  int k = wide ? ExpandWide(out, keys, first, end) : first;
  for (; k + 4 <= end; k += 4) ExpandFourKeys(out + k, keys + k);
  for (; k < end; ++k) {
    MinutiaPair p{};
    p.d = keys[k] >> 14;
    p.i = static_cast<std::uint8_t>((keys[k] >> 7) & 127);
    p.j = static_cast<std::uint8_t>(keys[k] & 127);
    p.n = std::max<std::uint16_t>(CeilSqrt(p.d), 2);
    out[k] = p;
  }
  out[end] = MinutiaPair{};
  out[end].d = kEndRecord;
}

}  // namespace

void ExpandPairKeys(MinutiaPair* out, const std::uint32_t* keys, int first, int end) noexcept {
  ExpandKeys(out, keys, first, end, Wide());
}

void ExpandPairKeysNarrow(MinutiaPair* out, const std::uint32_t* keys, int first, int end) noexcept {
  ExpandKeys(out, keys, first, end, false);
}

namespace {

// A record's words that hold its bearing and its ends relative to it:
// bytes 8..11 (alphaPlus12, markI, markJ, spare2) and 12..15 (i, j,
// betaMinus116, phi).
constexpr std::size_t kEndsWord = offsetof(MinutiaPair, alphaPlus12);
constexpr std::size_t kLineWord = offsetof(MinutiaPair, i);
static_assert(kEndsWord == 8 && offsetof(MinutiaPair, markJ) == 10 && kLineWord == 12 &&
              offsetof(MinutiaPair, phi) == 15);

void BearingOf(const MatcherTables& t, MinutiaPair& p, const MatcherMinutia* m) {
  const MatcherMinutia& a = m[p.i];
  const MatcherMinutia& b = m[p.j];
  p.phi = Atan2Byte(t, b.x - a.x, b.y - a.y);
  p.alphaPlus12 = static_cast<std::uint8_t>(a.direction - p.phi + 12);
  p.betaMinus116 = static_cast<std::uint8_t>(b.direction - p.phi - 116);
  p.markI = a.mark;
  p.markJ = b.mark;
}

// The minutiae as gathered eight at a time: coordinates as 16-bit halves
// (x low), direction and mark as the two low bytes of a word.
struct MinutiaColumns {
  std::uint32_t xy[kMostMinutiae];
  std::uint32_t turn[kMostMinutiae];
};

void GatherMinutiaColumns(const MatcherMinutia* m, int count, MinutiaColumns& c) {
  for (int k = 0; k < count; ++k) {
    c.xy[k] = PackedXY(m[k]);
    c.turn[k] = (m[k].direction & 0xFF) | std::uint32_t{m[k].mark} << 8;
  }
}

// The minutiae m[0] .. m[top] gathered, where their coordinates let
// bearings be worked out eight at a time; false where they do not.
bool GatherForBearings(const MatcherMinutia* m, int top, MinutiaColumns& c) {
  if (top >= kMostMinutiae || !ShortCoordinates(m, top + 1)) return false;
  GatherMinutiaColumns(m, top + 1, c);
  return true;
}

// The bearing table widened to 16 bits, a spare entry at its end: a
// gather reads 32 bits an entry.
const std::uint16_t* WideAtanTable() {
  static const std::array<std::uint16_t, 64 * 64 + 1> table = [] {
    std::array<std::uint16_t, 64 * 64 + 1> w{};
    const auto& atan = Tables().atan;
    for (int r = 0; r < 64; ++r) {
      for (int c = 0; c < 64; ++c) w[static_cast<std::size_t>(r * 64 + c)] = atan[r][c];
    }
    return w;
  }();
  return table.data();
}

// The halvings that bring v within -63 .. 63, as Atan2Byte makes them: for
// v >= 0 the bits beyond six; for v < 0 the same of ~v, one more where
// ~v >> s still reaches 63. |v| below 2^15, where the float is exact.
[[gnu::target("avx2")]] inline __m256i HalvingsOf(__m256i v) {
  const __m256i negative = _mm256_srai_epi32(v, 31);
  const __m256i u = _mm256_xor_si256(v, negative);
  const __m256i limit = _mm256_add_epi32(_mm256_set1_epi32(64), negative);
  // The float's exponent less 126 is the bit width for u >= 1, and
  // negative for u = 0.
  const __m256i width =
      _mm256_sub_epi32(_mm256_srli_epi32(_mm256_castps_si256(_mm256_cvtepi32_ps(u)), 23), _mm256_set1_epi32(126));
  const __m256i s = _mm256_max_epi32(_mm256_sub_epi32(width, _mm256_set1_epi32(6)), _mm256_setzero_si256());
  const __m256i below = _mm256_cmpgt_epi32(_mm256_sllv_epi32(limit, s), u);
  return _mm256_add_epi32(s, _mm256_add_epi32(_mm256_set1_epi32(1), below));
}

// The bearing words of eight records.
[[gnu::target("avx2")]] inline void EightBearings(const MinutiaPair* p, const MinutiaColumns& c,
                                                  const std::uint16_t* atan, __m256i& ends, __m256i& line) {
  const __m256i at = _mm256_setr_epi32(0, 16, 32, 48, 64, 80, 96, 112);
  const __m256i ij = _mm256_i32gather_epi32(
      reinterpret_cast<const int*>(reinterpret_cast<const unsigned char*>(p) + kLineWord), at, 1);
  const __m256i byte = _mm256_set1_epi32(0xFF);
  const __m256i i = _mm256_and_si256(ij, byte);
  const __m256i j = _mm256_and_si256(_mm256_srli_epi32(ij, 8), byte);
  const auto* xy = reinterpret_cast<const int*>(c.xy);
  const auto* turn = reinterpret_cast<const int*>(c.turn);
  const __m256i diff = _mm256_sub_epi16(_mm256_i32gather_epi32(xy, j, 4), _mm256_i32gather_epi32(xy, i, 4));
  __m256i dx = _mm256_srai_epi32(_mm256_slli_epi32(diff, 16), 16);
  __m256i dy = _mm256_srai_epi32(diff, 16);
  const __m256i s = _mm256_max_epi32(HalvingsOf(dx), HalvingsOf(dy));
  dx = _mm256_srav_epi32(dx, s);
  dy = _mm256_srav_epi32(dy, s);
  const __m256i index = _mm256_add_epi32(_mm256_slli_epi32(_mm256_abs_epi32(dy), 6), _mm256_abs_epi32(dx));
  const __m256i e =
      _mm256_and_si256(_mm256_i32gather_epi32(reinterpret_cast<const int*>(atan), index, 2), _mm256_set1_epi32(0xFFFF));
  // As NearAtan2Byte: e added or subtracted, from 128 when dx > 0.
  const __m256i zero = _mm256_setzero_si256();
  const __m256i right = _mm256_cmpgt_epi32(dx, zero);
  const __m256i negate = _mm256_xor_si256(right, _mm256_cmpgt_epi32(zero, dy));
  const __m256i v = _mm256_add_epi32(_mm256_and_si256(right, _mm256_set1_epi32(128)),
                                     _mm256_sub_epi32(_mm256_xor_si256(e, negate), negate));
  const __m256i phi = _mm256_and_si256(v, byte);
  const __m256i turnI = _mm256_i32gather_epi32(turn, i, 4);
  const __m256i turnJ = _mm256_i32gather_epi32(turn, j, 4);
  const __m256i alpha = _mm256_and_si256(_mm256_add_epi32(_mm256_sub_epi32(turnI, phi), _mm256_set1_epi32(12)), byte);
  const __m256i beta = _mm256_and_si256(_mm256_sub_epi32(_mm256_sub_epi32(turnJ, phi), _mm256_set1_epi32(116)), byte);
  const __m256i markI = _mm256_and_si256(turnI, _mm256_set1_epi32(0xFF00));
  const __m256i markJ = _mm256_slli_epi32(_mm256_and_si256(turnJ, _mm256_set1_epi32(0xFF00)), 8);
  ends = _mm256_or_si256(alpha, _mm256_or_si256(markI, markJ));
  line = _mm256_or_si256(_mm256_and_si256(ij, _mm256_set1_epi32(0xFFFF)),
                         _mm256_or_si256(_mm256_slli_epi32(beta, 16), _mm256_slli_epi32(phi, 24)));
}

// The bearing words of eight records put in place, each record's spare2
// byte kept: the words interleaved into each record's last eight bytes,
// blended into the records as they are.
[[gnu::target("avx2")]] inline void PutEightBearings(MinutiaPair* records, __m256i ends, __m256i line) {
  const __m256i low = _mm256_unpacklo_epi32(ends, line);   // records 0, 1 | 4, 5
  const __m256i high = _mm256_unpackhi_epi32(ends, line);  // records 2, 3 | 6, 7
  const __m256i r04 = _mm256_slli_si256(low, 8), r26 = _mm256_slli_si256(high, 8);
  // Bytes 8, 9, 10 and 12 .. 15 of each record.
  const __m256i taken = _mm256_broadcastsi128_si256(_mm_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, -1, -1, -1, 0, -1, -1, -1, -1));
  const __m256i parts[4] = {_mm256_permute2x128_si256(r04, low, 0x20), _mm256_permute2x128_si256(r26, high, 0x20),
                            _mm256_permute2x128_si256(r04, low, 0x31), _mm256_permute2x128_si256(r26, high, 0x31)};
  auto* to = reinterpret_cast<__m256i*>(records);
  for (int k = 0; k < 4; ++k) {
    const __m256i old = _mm256_loadu_si256(to + k);
    _mm256_storeu_si256(to + k, _mm256_blendv_epi8(old, parts[k], taken));
  }
}

[[gnu::target("avx2")]] void BearingsWide(MinutiaPair* records, int n, const MinutiaColumns& c) {
  const std::uint16_t* atan = WideAtanTable();
  for (int k = 0; k + 8 <= n; k += 8) {
    __m256i ends, line;
    EightBearings(records + k, c, atan, ends, line);
    PutEightBearings(records + k, ends, line);
  }
}

// The bearings of the first n records, whose minutiae are among m[0] ..
// m[top]; eight records a step where the processor and the coordinates
// allow.
void WriteBearings(MinutiaPair* records, int n, const MatcherMinutia* m, int top) {
  int k = 0;
  MinutiaColumns columns;
  if (Wide() && n >= 8 && GatherForBearings(m, top, columns)) {
    BearingsWide(records, n, columns);
    k = n - n % 8;
  }
  const MatcherTables& t = Tables();
  for (; k < n; ++k) BearingOf(t, records[k], m);
}

// Records up to the bound, as ComputePairAngles counts them.
int RecordsWithin(const MinutiaPair* records, std::uint32_t bound) {
  int n = 0;
  while (records[n].d != kEndRecord && records[n].d <= bound) ++n;
  return n;
}

}  // namespace

int ComputePairAngles(MinutiaPair* records, const MatcherMinutia* m, std::uint32_t bound) noexcept {
  const int n = RecordsWithin(records, bound);
  int top = 0;
  for (int k = 0; k < n; ++k) top = std::max({top, int{records[k].i}, int{records[k].j}});
  WriteBearings(records, n, m, top);
  return n;
}

Bounds TemplateBounds(const MatcherMinutia* m, int count) noexcept {
  Bounds b{0, 0, 0, 0};
  if (count <= 0) return b;
  b.minX = b.maxX = m[0].x;
  b.minY = b.maxY = m[0].y;
  for (int k = 1; k < count; ++k) {
    b.minX = std::min(b.minX, m[k].x);
    b.maxX = std::max(b.maxX, m[k].x);
    b.minY = std::min(b.minY, m[k].y);
    b.maxY = std::max(b.maxY, m[k].y);
  }
  return b;
}

namespace {

std::uint32_t WidenedBound(const MinutiaPair& p) {
  return p.d + Tables().toleranceUpper[std::min<int>(p.n, 379)];
}

}  // namespace

int BuildReferencePairs(MatcherState& state) noexcept {
  PassArea& area = PassAreaOf(state.workspace);
  MinutiaPair* refs = ReferencePairsOf(state.workspace);
  std::uint32_t* keys = QueryKeysOf(state.workspace);
  const MatcherTemplate& a = state.slotA;
  area.bounds[0] = TemplateBounds(a.minutiae, a.count);
  int r = ListMinutiaPairs(keys, a.minutiae, a.count, state.params.referencePairBound);
  SortPairKeys(keys, static_cast<std::size_t>(r));
  r = std::min(r, kPairCapacity);
  ExpandPairKeys(refs, keys, 0, r);
  PassLists& lists = area.lists[0];
  lists = PassLists{};
  lists.reference = refs;
  lists.referenceCount = r;
  // New records: none gathered yet.
  area.referenceColumns.count = 0;
  lists.columns = &area.referenceColumns;
  if (r > 0) {
    // Every record, of minutiae among the template's.
    WriteBearings(refs, r, a.minutiae, a.count - 1);
    lists.queryBound = WidenedBound(refs[r - 1]);
  }
  state.referencePairs[0].records = state.workspace + kReferencePairsOffset;
  state.referencePairs[0].count = r;
  return r;
}

bool BuildQueryPairs(MatcherState& state) noexcept {
  PassArea& area = PassAreaOf(state.workspace);
  PassLists& lists = area.lists[0];
  const MinutiaPair* refs = lists.reference;
  const int r = lists.referenceCount;
  if (r <= 3) return false;
  std::uint32_t* keys = QueryKeysOf(state.workspace);
  const MatcherTemplate& b = state.slotB;
  // The keys up to the first bound come first, in the order made, the
  // partition done as the keys are made.
  const std::uint32_t firstBound = refs[std::min(r, kPairWindow) - 1].d;
  std::uint32_t above[kMostPairs + 8];
  KeySink sink{keys, above, firstBound * 16384 + 16383};
  const int u = ListPairs(sink, b.minutiae, b.count, kQueryPairBound, Wide());
  int h = sink.below;
  SortPairKeys(keys, static_cast<std::size_t>(h));
  if (h > kPairCapacity - 1) h = kPairCapacity;
  const int stepThree = h;
  if (r > kPairWindow && h < kPairWindow) {
    int w = kPairWindow;
    while (h < u) {
      const std::uint64_t bound = std::uint64_t{WidenedBound(refs[w - 1])} * 16384 + 16383;
      const auto k = PartitionKeys(keys + h, static_cast<std::size_t>(u - h),
                                   static_cast<std::uint32_t>(std::min<std::uint64_t>(bound, 0xFFFFFFFFu)));
      SortPairKeys(keys + h, k);
      h += static_cast<int>(k);
      if (h >= kPairWindow) {
        h = kPairWindow;
        break;
      }
      if (w >= r) break;
      w = std::min(r, w + 100);
    }
  }
  area.keyCount = u;
  area.keptCount = h;
  lists.query = area.queryPairs;
  lists.queryCount = h;
  lists.referenceNormaliser = std::min(r, kPairWindow);
  lists.queryNormaliser = std::min(h, kPairWindow);
  if (r <= kPairWindow) {
    lists.supportWindow = std::min(h, kPairWindow);
  } else {
    lists.supportWindow = stepThree >= kPairWindow ? kPairWindow : stepThree;
  }
  ExpandPairKeys(area.queryPairs, keys, 0, h);
  state.queryPairs[0].records = reinterpret_cast<std::uint8_t*>(area.queryPairs);
  state.queryPairs[0].count = h;
  return h >= 3;
}

void PreparePassTwo(MatcherState& state) noexcept {
  PassArea& area = PassAreaOf(state.workspace);
  std::uint32_t* keys = QueryKeysOf(state.workspace);
  const int u = area.keyCount;
  const int h = area.keptCount;
  const int l = std::min(u, kPairCapacity);
  state.passTwoQueryCount = 0;
  if (l <= 0) return;
  SortPairKeys(keys + h, static_cast<std::size_t>(u - h));
  if (l > h) ExpandPairKeys(area.queryPairs, keys, h, l);
  area.queryPairs[l] = MinutiaPair{};
  area.queryPairs[l].d = kEndRecord;

  const MinutiaPair* refs = area.lists[0].reference;
  const int r = area.lists[0].referenceCount;
  auto upperBound = [&](int from, std::uint32_t value) {
    return static_cast<int>(std::upper_bound(refs + from, refs + r, value,
                                             [](std::uint32_t v, const MinutiaPair& p) { return v < p.d; }) -
                            refs);
  };
  int v = upperBound(0, area.queryPairs[std::min(l, kPairWindow) - 1].d);
  if (v < kPairWindow && l > kPairWindow) v = upperBound(v, area.queryPairs[l - 1].d);
  v = std::min(v, kPairWindow);
  if (v <= 0) return;

  const std::uint32_t bound = WidenedBound(refs[v - 1]);
  const MatcherTemplate& b = state.slotB;
  const int processed = RecordsWithin(area.queryPairs, bound);
  WriteBearings(area.queryPairs, processed, b.minutiae, b.count - 1);
  area.queryPairs[processed] = MinutiaPair{};
  area.queryPairs[processed].d = kEndRecord;

  // Pass 2 walks the reference records as its query pairs, writing into
  // them: their columns are gathered afresh after it.
  area.referenceColumns.count = 0;
  PassLists& lists = area.lists[1];
  lists.columns = nullptr;
  lists.reference = area.queryPairs;
  lists.referenceCount = processed;
  lists.query = ReferencePairsOf(state.workspace);
  lists.queryCount = v;
  lists.queryBound = bound;
  lists.referenceNormaliser = std::min(processed, kPairWindow);
  lists.queryNormaliser = std::min(v, kPairWindow);
  lists.supportWindow = std::min(v, kPairWindow);
  area.bounds[1] = TemplateBounds(b.minutiae, b.count);
  state.referencePairs[1].records = reinterpret_cast<std::uint8_t*>(area.queryPairs);
  state.referencePairs[1].count = processed;
  state.queryPairs[1].records = state.workspace + kReferencePairsOffset;
  state.queryPairs[1].count = v;
  state.passTwoQueryCount = v;
}

namespace {

constexpr int kPad = kRecordColumnPad;
constexpr std::int32_t kBeyondReach = 0x7FFFFFFF;

// Records from to count gathered, padding after them. The records' lengths
// are below 2^18 (their keys hold them), so they compare as signed words.
void GatherRecordColumns(const MinutiaPair* refs, int from, int count, RecordColumns& c) {
  for (int k = from; k < count; ++k) {
    c.d[k] = static_cast<std::int32_t>(std::min<std::uint32_t>(refs[k].d, kBeyondReach));
    c.alphaPlus12[k] = refs[k].alphaPlus12;
    c.betaMinus116[k] = refs[k].betaMinus116;
    c.markI[k] = refs[k].markI;
    c.markJ[k] = refs[k].markJ;
  }
  std::fill_n(c.d + count, kPad, kBeyondReach);
  std::fill_n(c.alphaPlus12 + count, kPad, 0);
  std::fill_n(c.betaMinus116 + count, kPad, 0);
  std::fill_n(c.markI + count, kPad, 0);
  std::fill_n(c.markJ + count, kPad, 0);
}

inline __m128i Bytes(int v) { return _mm_set1_epi8(static_cast<char>(v)); }

// The first record from pos on that is not shorter than low, 16 records a
// step: the skip of one query pair is mostly short, so the loop rarely goes
// round.
inline int SkipShorter(const std::int32_t* d, int pos, std::int64_t low) {
  const __m128i lowV = _mm_set1_epi32(static_cast<std::int32_t>(
      std::clamp<std::int64_t>(low, std::numeric_limits<std::int32_t>::min(), kBeyondReach)));
  for (;;) {
    const __m128i a = _mm_packs_epi32(_mm_cmpgt_epi32(lowV, Load(d + pos)), _mm_cmpgt_epi32(lowV, Load(d + pos + 4)));
    const __m128i b =
        _mm_packs_epi32(_mm_cmpgt_epi32(lowV, Load(d + pos + 8)), _mm_cmpgt_epi32(lowV, Load(d + pos + 12)));
    const int run = std::countr_one(static_cast<unsigned>(_mm_movemask_epi8(_mm_packs_epi16(a, b))));
    pos += run;
    if (run < 16) return pos;
  }
}

// What one orientation of the query pair asks of a record's bytes, each a
// range top - width .. top tested as (top - x) mod 256 <= width, which is
// exact as top - width stays at least 0 or the range is an angle's: each
// angle within 12, each mark within 16. A test is a saturating difference
// that is 0 when it passes, so the tests of a block are or-ed and compared
// with 0 once; the record's byte is the one taken away, so that it is read
// straight from the column.
struct ByteRanges {
  int first;   // top of alphaPlus12
  int second;  // top of betaMinus116
  int topI, widthI, topJ, widthJ;
};

inline ByteRanges MakeRanges(int first, int second, int markFirst, int markSecond) {
  const int topI = std::min(markFirst + 16, 255), topJ = std::min(markSecond + 16, 255);
  return {first, second, topI, topI - std::max(markFirst - 16, 0), topJ, topJ - std::max(markSecond - 16, 0)};
}

// The tests of both orientations on 16 records a step; without kMarks the
// marks are left untested, for searches where every mark agrees.
template <bool kMarks>
class NarrowScan {
 public:
  static constexpr int kWidth = 16;

  static int Skip(const std::int32_t* d, int pos, std::int32_t low) { return SkipShorter(d, pos, low); }

  NarrowScan(const ByteRanges& direct, const ByteRanges& reversed) : direct_(Make(direct)), reversed_(Make(reversed)) {}

  // Bit 2k for the direct match of the block's record k, 2k + 1 for the
  // reversed one: their list order.
  std::uint64_t Block(const RecordColumns& c, int base) const {
    const __m128i a = Load(c.alphaPlus12 + base);
    const __m128i b = Load(c.betaMinus116 + base);
    const __m128i mI = kMarks ? Load(c.markI + base) : a;
    const __m128i mJ = kMarks ? Load(c.markJ + base) : a;
    const __m128i zero = _mm_setzero_si128();
    const __m128i d = _mm_cmpeq_epi8(Failing(direct_, a, b, mI, mJ), zero);
    const __m128i r = _mm_cmpeq_epi8(Failing(reversed_, a, b, mI, mJ), zero);
    return static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_unpacklo_epi8(d, r))) |
           static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_unpackhi_epi8(d, r)))) << 16;
  }

 private:
  struct Ranges {
    __m128i first, second, topI, widthI, topJ, widthJ;
  };
  static Ranges Make(const ByteRanges& r) {
    return {Bytes(r.first), Bytes(r.second), Bytes(r.topI), Bytes(r.widthI), Bytes(r.topJ), Bytes(r.widthJ)};
  }
  static __m128i Outside(__m128i x, __m128i top, __m128i width) {
    return _mm_subs_epu8(_mm_sub_epi8(top, x), width);
  }
  static __m128i Failing(const Ranges& o, __m128i alpha, __m128i beta, __m128i markI, __m128i markJ) {
    const __m128i angleWidth = Bytes(24);
    const __m128i angles = _mm_or_si128(Outside(alpha, o.first, angleWidth), Outside(beta, o.second, angleWidth));
    if constexpr (!kMarks) return angles;
    const __m128i marks = _mm_or_si128(Outside(markI, o.topI, o.widthI), Outside(markJ, o.topJ, o.widthJ));
    return _mm_or_si128(angles, marks);
  }
  Ranges direct_, reversed_;
};

// The same tests on 32 records a step, where the processor has them.
template <bool kMarks>
class WideScan {
 public:
  static constexpr int kWidth = 32;

  // SkipShorter with the wider registers, 16 records a step.
  [[gnu::target("avx2")]] static int Skip(const std::int32_t* d, int pos, std::int32_t low) {
    const __m256i lowV = _mm256_set1_epi32(low);
    for (;;) {
      const __m256i a = _mm256_cmpgt_epi32(lowV, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(d + pos)));
      const __m256i b = _mm256_cmpgt_epi32(lowV, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(d + pos + 8)));
      const auto shorter = static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(a)) |
                                                 _mm256_movemask_ps(_mm256_castsi256_ps(b)) << 8);
      const int run = std::countr_zero(~shorter);
      pos += run;
      if (run < 16) return pos;
    }
  }

  [[gnu::target("avx2")]] WideScan(const ByteRanges& direct, const ByteRanges& reversed)
      : direct_(Make(direct)), reversed_(Make(reversed)) {}

  [[gnu::target("avx2")]] std::uint64_t Block(const RecordColumns& c, int base) const {
    const __m256i a = Load(c.alphaPlus12 + base);
    const __m256i b = Load(c.betaMinus116 + base);
    const __m256i mI = kMarks ? Load(c.markI + base) : a;
    const __m256i mJ = kMarks ? Load(c.markJ + base) : a;
    const __m256i zero = _mm256_setzero_si256();
    // Quarters reordered 0, 2, 1, 3 so that the in-lane interleave below
    // yields records 0..15, then 16..31.
    const __m256i d = _mm256_permute4x64_epi64(_mm256_cmpeq_epi8(Failing(direct_, a, b, mI, mJ), zero), 0xD8);
    const __m256i r = _mm256_permute4x64_epi64(_mm256_cmpeq_epi8(Failing(reversed_, a, b, mI, mJ), zero), 0xD8);
    return static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_unpacklo_epi8(d, r))) |
           static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_unpackhi_epi8(d, r))))
               << 32;
  }

 private:
  struct Ranges {
    __m256i first, second, topI, widthI, topJ, widthJ;
  };
  [[gnu::target("avx2")]] static __m256i Load(const std::uint8_t* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  }
  [[gnu::target("avx2")]] static __m256i Bytes(int v) { return _mm256_set1_epi8(static_cast<char>(v)); }
  [[gnu::target("avx2")]] static Ranges Make(const ByteRanges& r) {
    return {Bytes(r.first), Bytes(r.second), Bytes(r.topI), Bytes(r.widthI), Bytes(r.topJ), Bytes(r.widthJ)};
  }
  [[gnu::target("avx2")]] static __m256i Outside(__m256i x, __m256i top, __m256i width) {
    return _mm256_subs_epu8(_mm256_sub_epi8(top, x), width);
  }
  [[gnu::target("avx2")]] static __m256i Failing(const Ranges& o, __m256i alpha, __m256i beta, __m256i markI,
                                                 __m256i markJ) {
    const __m256i angleWidth = Bytes(24);
    const __m256i angles =
        _mm256_or_si256(Outside(alpha, o.first, angleWidth), Outside(beta, o.second, angleWidth));
    if constexpr (!kMarks) return angles;
    const __m256i marks = _mm256_or_si256(Outside(markI, o.topI, o.widthI), Outside(markJ, o.topJ, o.widthJ));
    return _mm256_or_si256(angles, marks);
  }
  Ranges direct_, reversed_;
};

// A match written as two double words, the reference record's i, j,
// betaMinus116 and phi copied as one: the writing is most of the search's
// work per match. low holds query1, query2, wAlpha and queryAngle; high
// wBeta, reversed, refPos and queryPos.
inline void WritePairMatch(PairMatch* to, std::uint32_t low, const MinutiaPair& rp, std::uint64_t high) {
  static_assert(offsetof(PairMatch, wAlpha) == 2 && offsetof(PairMatch, queryAngle) == 3 &&
                offsetof(PairMatch, refI) == 4 && offsetof(PairMatch, refPhi) == 7 && offsetof(PairMatch, wBeta) == 8 &&
                offsetof(PairMatch, reversed) == 11 && offsetof(PairMatch, refPos) == 12 &&
                offsetof(PairMatch, queryPos) == 14);
  static_assert(offsetof(MinutiaPair, i) == 12 && offsetof(MinutiaPair, phi) == 15);
  std::uint32_t refWord;
  std::memcpy(&refWord, reinterpret_cast<const unsigned char*>(&rp) + offsetof(MinutiaPair, i), 4);
  const std::uint64_t first = low | std::uint64_t{refWord} << 32;
  auto* bytes = reinterpret_cast<unsigned char*>(to);
  std::memcpy(bytes, &first, 8);
  std::memcpy(bytes + 8, &high, 8);
}

// What a search knows before it walks the query pairs.
struct SearchSetup {
  std::uint32_t bound;  // the longest query pair walked
  int refCount;         // records within reach of any of them
  // At least the first refCount records; any beyond them lie beyond reach
  // too, so that the walk stops at refCount as at padding.
  const RecordColumns* columns;
  RecordColumns own;  // where the list keeps none
  // Every reference mark within 16 of every query mark: the mark tests
  // then pass wherever they are made (marks of loaded templates all agree).
  bool marksAgree;
  int walked;     // query pairs up to the bound, the most the walk reaches
  bool gathered;  // their bearings may be gathered eight at a time
  MinutiaColumns queryColumns;
};

inline void Widen(int& low, int& high, int v) {
  low = std::min(low, v);
  high = std::max(high, v);
}

// How far the walk goes: the query pairs up to the bound, the furthest
// any of them reaches, the largest minutia index among them.
struct WalkExtent {
  int walked = 0;
  std::uint64_t reach = 0;
  int top = 0;
};

// The extent from query pair from on, one pair at a time.
void ExtendWalk(const PassLists& lists, std::uint32_t bound, int from, WalkExtent& e) {
  const MatcherTables& t = Tables();
  int qi = from;
  for (; qi < lists.queryCount && lists.query[qi].d <= bound; ++qi) {
    const MinutiaPair& qp = lists.query[qi];
    e.reach = std::max(e.reach, std::uint64_t{qp.d} + t.toleranceUpper[std::min<int>(qp.n, 379)]);
    e.top = std::max({e.top, int{qp.i}, int{qp.j}});
  }
  e.walked = qi;
}

// The length tolerance above, widened to 32 bits for gathering.
const std::uint32_t* WideToleranceUpper() {
  static const std::array<std::uint32_t, 380> table = [] {
    std::array<std::uint32_t, 380> w{};
    for (std::size_t n = 0; n < w.size(); ++n) w[n] = Tables().toleranceUpper[n];
    return w;
  }();
  return table.data();
}

// The same of the lower tolerance.
const std::uint32_t* WideToleranceLower() {
  static const std::array<std::uint32_t, 380> table = [] {
    std::array<std::uint32_t, 380> w{};
    for (std::size_t n = 0; n < w.size(); ++n) w[n] = Tables().toleranceLower[n];
    return w;
  }();
  return table.data();
}

// The same eight query pairs a step, lengths and reaches as unsigned words
// (bounds from 2^31 on go one pair at a time, where a reach might not fit).
[[gnu::target("avx2")]] WalkExtent WalkExtentWide(const PassLists& lists, std::uint32_t bound) {
  WalkExtent e;
  if (bound >= 0x80000000u) {
    ExtendWalk(lists, bound, 0, e);
    return e;
  }
  const std::uint32_t* upper = WideToleranceUpper();
  const __m256i at = _mm256_setr_epi32(0, 16, 32, 48, 64, 80, 96, 112);
  const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  const __m256i boundV = _mm256_set1_epi32(static_cast<std::int32_t>(bound));
  const __m256i byte = _mm256_set1_epi32(0xFF);
  __m256i reach = _mm256_setzero_si256(), top = _mm256_setzero_si256();
  int qi = 0;
  bool ended = false;
  for (; qi + 8 <= lists.queryCount; qi += 8) {
    const auto* records = reinterpret_cast<const unsigned char*>(lists.query + qi);
    const __m256i d = _mm256_i32gather_epi32(reinterpret_cast<const int*>(records), at, 1);
    const __m256i n = _mm256_min_epi32(
        _mm256_and_si256(_mm256_i32gather_epi32(reinterpret_cast<const int*>(records + 4), at, 1),
                         _mm256_set1_epi32(0xFFFF)),
        _mm256_set1_epi32(379));
    const __m256i ij = _mm256_i32gather_epi32(reinterpret_cast<const int*>(records + kLineWord), at, 1);
    const __m256i within = _mm256_cmpeq_epi32(_mm256_max_epu32(d, boundV), boundV);
    const unsigned inside = static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(within)));
    // The pairs before the first one beyond the bound.
    const int count = std::countr_one(inside);
    const __m256i kept = _mm256_cmpgt_epi32(_mm256_set1_epi32(count), lane);
    const __m256i far = _mm256_add_epi32(d, _mm256_i32gather_epi32(reinterpret_cast<const int*>(upper), n, 4));
    reach = _mm256_max_epu32(reach, _mm256_and_si256(far, kept));
    const __m256i ends = _mm256_max_epi32(_mm256_and_si256(ij, byte), _mm256_and_si256(_mm256_srli_epi32(ij, 8), byte));
    top = _mm256_max_epi32(top, _mm256_and_si256(ends, kept));
    if (count < 8) {
      qi += count;
      ended = true;
      break;
    }
  }
  alignas(32) std::uint32_t reaches[8], tops[8];
  _mm256_store_si256(reinterpret_cast<__m256i*>(reaches), reach);
  _mm256_store_si256(reinterpret_cast<__m256i*>(tops), top);
  for (int k = 0; k < 8; ++k) {
    e.reach = std::max<std::uint64_t>(e.reach, reaches[k]);
    e.top = std::max(e.top, static_cast<int>(tops[k]));
  }
  if (ended) {
    e.walked = qi;
  } else {
    ExtendWalk(lists, bound, qi, e);
  }
  return e;
}

// False when there is no query pair to walk.
template <bool kWide>
bool PrepareSearch(const PassLists& lists, const MatcherMinutia* query, SearchSetup& s) {
  if (lists.queryCount <= 0) return false;
  s.bound = std::min(lists.queryBound, lists.query[lists.queryCount - 1].d);
  const MinutiaPair* refs = lists.reference;
  // Only the records within reach of the longest query pair walked are ever
  // compared.
  WalkExtent extent;
  if constexpr (kWide) {
    extent = WalkExtentWide(lists, s.bound);
  } else {
    ExtendWalk(lists, s.bound, 0, extent);
  }
  const std::uint64_t reach = extent.reach;
  const int top = extent.top;
  const int qi = extent.walked;
  s.walked = qi;
  // The marks of every query minutia up to the last one walked: a range at
  // least as wide as the walked pairs' marks span.
  int queryLow = 255, queryHigh = 0;
  for (int k = 0; qi > 0 && k <= top; ++k) Widen(queryLow, queryHigh, query[k].mark);
  s.gathered = GatherForBearings(query, top, s.queryColumns);
  const int refCount = std::min(lists.referenceCount, kPairCapacity);
  s.refCount = static_cast<int>(
      std::upper_bound(refs, refs + refCount, reach,
                       [](std::uint64_t v, const MinutiaPair& r) { return v < r.d; }) -
      refs);
  if (lists.columns != nullptr) {
    ReferenceColumns& kept = *lists.columns;
    // None gathered yet: not even the padding is there.
    if (kept.count < s.refCount || kept.count == 0) {
      GatherRecordColumns(refs, kept.count, s.refCount, kept.columns);
      kept.count = s.refCount;
    }
    s.columns = &kept.columns;
  } else {
    GatherRecordColumns(refs, 0, s.refCount, s.own);
    s.columns = &s.own;
  }
  int refLow = 255, refHigh = 0;
  for (int k = 0; k < s.refCount; ++k) {
    Widen(refLow, refHigh, s.columns->markI[k]);
    Widen(refLow, refHigh, s.columns->markJ[k]);
  }
  s.marksAgree = refHigh - queryLow <= 16 && queryHigh - refLow <= 16;
  return true;
}

// What a match of one orientation of a query pair takes from it: the word
// of the match that does not depend on the reference record (query1,
// query2, queryAngle), the lows of the record's alphaPlus12 and
// betaMinus116 it is measured from (x - low is the weight's index), and
// the tops, each low + 24.
struct Side {
  std::uint32_t word;
  std::uint8_t first;
  std::uint8_t second;
  std::uint8_t top[2];
};
static_assert(sizeof(Side) == 8);

// What the walk takes from each query pair, worked out 64 pairs ahead of
// it, each pair's bearing written into its record on the way: its length
// window and its two sides, direct (alpha, beta + 128) and reversed (beta -
// 128, alpha), each low being the query record's byte less 12.
class QuerySteps {
 public:
  static constexpr int kAhead = 64;

  QuerySteps(const PassLists& lists, const MatcherMinutia* query, const SearchSetup& s)
      : lists_(lists), query_(query), s_(s) {}

  int from = 0, end = 0;
  std::uint32_t d[kAhead];
  std::int32_t low[kAhead];   // the shortest record in reach
  std::int32_t high[kAhead];  // the longest, below kBeyondReach
  alignas(32) Side sides[kAhead][2];

  // With kGathered eight pairs a step where the lengths allow.
  template <bool kGathered>
  void Fill(int at) {
    from = at;
    end = std::min(at + kAhead, s_.walked);
    int k = at;
    if constexpr (kGathered) {
      if (s_.bound < kVectorBound) k = FillEight(at);
    }
    for (; k < end; ++k) FillOne(k);
  }

 private:
  // Below this every reach fits a signed word.
  static constexpr std::uint32_t kVectorBound = 1u << 30;

  void FillOne(int k) {
    MinutiaPair& qp = lists_.query[k];
    BearingOf(t_, qp, query_);
    const int n = std::min<int>(qp.n, 379);
    const int at = k - from;
    d[at] = qp.d;
    low[at] = static_cast<std::int32_t>(std::clamp<std::int64_t>(
        std::int64_t{qp.d} - t_.toleranceLower[n], std::numeric_limits<std::int32_t>::min(), kBeyondReach));
    high[at] = static_cast<std::int32_t>(
        std::min<std::int64_t>(std::int64_t{qp.d} + t_.toleranceUpper[n], kBeyondReach - 1));
    const auto a = static_cast<std::uint8_t>(qp.alphaPlus12 - 12), b = static_cast<std::uint8_t>(qp.betaMinus116 - 12);
    const auto aTop = static_cast<std::uint8_t>(a + 24), bTop = static_cast<std::uint8_t>(b + 24);
    sides[at][0] = Side{qp.i | std::uint32_t{qp.j} << 8 | std::uint32_t{qp.phi} << 24, a, b, {aTop, bTop}};
    sides[at][1] = Side{qp.j | std::uint32_t{qp.i} << 8 | (std::uint32_t{qp.phi} ^ 0x80u) << 24, b, a, {bTop, aTop}};
  }

  [[gnu::target("avx2")]] int FillEight(int at) {
    const std::uint16_t* atan = WideAtanTable();
    const std::uint32_t* lower = WideToleranceLower();
    const std::uint32_t* upper = WideToleranceUpper();
    const __m256i offsets = _mm256_setr_epi32(0, 16, 32, 48, 64, 80, 96, 112);
    const __m256i byte = _mm256_set1_epi32(0xFF);
    int k = at;
    for (; k + 8 <= end; k += 8) {
      MinutiaPair* records = lists_.query + k;
      __m256i ends, line;
      EightBearings(records, s_.queryColumns, atan, ends, line);
      PutEightBearings(records, ends, line);
      const int to = k - from;
      const auto* raw = reinterpret_cast<const int*>(records);
      const __m256i dv = _mm256_i32gather_epi32(raw, offsets, 1);
      const __m256i n = _mm256_min_epi32(
          _mm256_and_si256(_mm256_i32gather_epi32(raw + 1, offsets, 1), _mm256_set1_epi32(0xFFFF)),
          _mm256_set1_epi32(379));
      const __m256i lo = _mm256_sub_epi32(dv, _mm256_i32gather_epi32(reinterpret_cast<const int*>(lower), n, 4));
      const __m256i hi = _mm256_min_epi32(
          _mm256_add_epi32(dv, _mm256_i32gather_epi32(reinterpret_cast<const int*>(upper), n, 4)),
          _mm256_set1_epi32(kBeyondReach - 1));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + to), dv);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(low + to), lo);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(high + to), hi);
      // The lows less 12 as bytes: the borrow of a byte below 12 is cut off.
      const __m256i a = _mm256_and_si256(_mm256_sub_epi32(ends, _mm256_set1_epi32(12)), byte);
      const __m256i b = _mm256_and_si256(_mm256_sub_epi32(_mm256_srli_epi32(line, 16), _mm256_set1_epi32(12)), byte);
      // Each side's two lows, then the two tops.
      const __m256i direct2 = _mm256_or_si256(a, _mm256_slli_epi32(b, 8));
      const __m256i reversed2 = _mm256_or_si256(b, _mm256_slli_epi32(a, 8));
      const __m256i plus24 = _mm256_set1_epi32(0x1818);
      const __m256i lowsDirect = _mm256_or_si256(direct2, _mm256_slli_epi32(_mm256_add_epi8(direct2, plus24), 16));
      const __m256i lowsReversed =
          _mm256_or_si256(reversed2, _mm256_slli_epi32(_mm256_add_epi8(reversed2, plus24), 16));
      const __m256i direct = _mm256_and_si256(line, _mm256_set1_epi32(static_cast<int>(0xFF00FFFFu)));
      const __m256i reversed = _mm256_or_si256(
          _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi32(line, 8), byte),
                          _mm256_slli_epi32(_mm256_and_si256(line, byte), 8)),
          _mm256_and_si256(_mm256_xor_si256(line, _mm256_set1_epi32(static_cast<int>(0x80000000u))),
                           _mm256_set1_epi32(static_cast<int>(0xFF000000u))));
      // Per lane half: records 0, 1 (4, 5) and 2, 3 (6, 7) as word, lows of
      // each side.
      const __m256i dLow = _mm256_unpacklo_epi32(direct, lowsDirect), dHigh = _mm256_unpackhi_epi32(direct, lowsDirect);
      const __m256i rLow = _mm256_unpacklo_epi32(reversed, lowsReversed),
                    rHigh = _mm256_unpackhi_epi32(reversed, lowsReversed);
      const __m256i r04 = _mm256_unpacklo_epi64(dLow, rLow), r15 = _mm256_unpackhi_epi64(dLow, rLow);
      const __m256i r26 = _mm256_unpacklo_epi64(dHigh, rHigh), r37 = _mm256_unpackhi_epi64(dHigh, rHigh);
      auto* out = reinterpret_cast<__m256i*>(sides[to]);
      _mm256_storeu_si256(out, _mm256_permute2x128_si256(r04, r15, 0x20));
      _mm256_storeu_si256(out + 1, _mm256_permute2x128_si256(r26, r37, 0x20));
      _mm256_storeu_si256(out + 2, _mm256_permute2x128_si256(r04, r15, 0x31));
      _mm256_storeu_si256(out + 3, _mm256_permute2x128_si256(r26, r37, 0x31));
    }
    return k;
  }

  const PassLists& lists_;
  const MatcherMinutia* query_;
  const SearchSetup& s_;
  const MatcherTables& t_ = Tables();
};

// The matches of one query pair's window from pos to end, each block's bit
// 2k + o for orientation o of the block's record k; positions holds the
// query pair's queryPos. With kFull some may be cut by the capacity, which
// still vote.
template <bool kFull, class Scan>
[[gnu::always_inline]] inline PairMatch* ScanWindow(const Scan& scan, const RecordColumns& columns, int pos, int end,
                                                    const MinutiaPair* refs, const Side* sides,
                                                    std::uint64_t positions, bool votes, std::int32_t* rotationHistogram,
                                                    PairMatch* out, PairMatch* full) noexcept {
  for (int base = pos; base < end; base += Scan::kWidth) {
    std::uint64_t bits = scan.Block(columns, base);
    if (end - base < Scan::kWidth) bits &= (std::uint64_t{1} << (2 * (end - base))) - 1;
    if (bits == 0) continue;
    const MinutiaPair* block = refs + base;
    const std::uint64_t at = positions | std::uint64_t{static_cast<std::uint32_t>(base)} << 32;
    for (; bits != 0; bits &= bits - 1) {
      const auto bit = static_cast<unsigned>(std::countr_zero(bits));
      const Side& side = sides[bit & 1];
      const unsigned k = bit >> 1;
      const MinutiaPair& rp = block[k];
      const unsigned wAlpha = kAngleAgreementWeight[static_cast<std::uint8_t>(rp.alphaPlus12 - side.first)];
      const unsigned wBeta = kAngleAgreementWeight[static_cast<std::uint8_t>(rp.betaMinus116 - side.second)];
      if (votes) {
        rotationHistogram[static_cast<std::uint8_t>(rp.phi - (side.word >> 24))] +=
            static_cast<int>(wAlpha + wBeta) - 14;
      }
      if (kFull && out == full) continue;
      WritePairMatch(out++, side.word | wAlpha << 16, rp, ((bit & 1) << 24 | wBeta) + (at + (std::uint64_t{k} << 32)));
    }
  }
  return out;
}

template <class Scan, bool kGathered>
int WalkQueryPairs(const PassLists& lists, const MatcherMinutia* query, const SearchSetup& s, PairMatch* out,
                   std::int32_t* rotationHistogram) noexcept {
  QuerySteps steps(lists, query, s);
  const int refCount = s.refCount;
  const RecordColumns& columns = *s.columns;
  const MinutiaPair* refs = lists.reference;
  int pos = 0;
  // One past the window's last record; the window's top mostly grows with
  // the query pair, so the search for it goes on from where it stopped.
  int end = 0;
  std::int64_t endHigh = -1;
  PairMatch* next = out;
  PairMatch* const full = out + kPairCapacity;
  for (int qi = 0; qi < s.walked; ++qi) {
    if (qi >= steps.end) steps.Fill<kGathered>(qi);
    const int at = qi - steps.from;
    pos = Scan::Skip(columns.d, pos, steps.low[at]);
    const bool votes = steps.d[at] > 1224;
    if (pos >= refCount && votes) break;
    const std::int32_t high = steps.high[at];
    // high is below kBeyondReach, so high + 1 is a signed word too.
    end = Scan::Skip(columns.d, high >= endHigh ? std::max(end, pos) : pos, high + 1);
    endHigh = high;
    // Read from i to j, and from j to i: the pair turned by a half turn.
    const Side* sides = steps.sides[at];
    const MinutiaPair& qp = lists.query[qi];
    const Scan scan(MakeRanges(sides[0].top[0], sides[0].top[1], qp.markI, qp.markJ),
                    MakeRanges(sides[1].top[0], sides[1].top[1], qp.markJ, qp.markI));
    const std::uint64_t positions = std::uint64_t{static_cast<std::uint32_t>(qi)} << 48;
    next = ScanWindow<true>(scan, columns, pos, end, refs, sides, positions, votes, rotationHistogram, next, full);
  }
  return static_cast<int>(next - out);
}

template <template <bool> class Scan, bool kWide>
int SearchPairs(const PassLists& lists, const MatcherMinutia* query, PairMatch* out,
                std::int32_t* rotationHistogram) noexcept {
  std::fill(rotationHistogram, rotationHistogram + 256, 0);
  SearchSetup setup;
  if (!PrepareSearch<kWide>(lists, query, setup)) return 0;
  int count;
  if (kWide && setup.gathered) {
    count = setup.marksAgree
                ? WalkQueryPairs<Scan<false>, true>(lists, query, setup, out, rotationHistogram)
                : WalkQueryPairs<Scan<true>, true>(lists, query, setup, out, rotationHistogram);
  } else {
    count = setup.marksAgree
                ? WalkQueryPairs<Scan<false>, false>(lists, query, setup, out, rotationHistogram)
                : WalkQueryPairs<Scan<true>, false>(lists, query, setup, out, rotationHistogram);
  }
  out[count] = PairMatch{};
  out[count].agrees = 0xEE;
  return count;
}

// The whole search compiled for the wider registers, the scan's tests
// inlined into it.
[[gnu::target("avx2"), gnu::flatten]] int FindPairMatchesWide(const PassLists& lists, const MatcherMinutia* query,
                                                              PairMatch* out, std::int32_t* rotationHistogram) {
  return SearchPairs<WideScan, true>(lists, query, out, rotationHistogram);
}

}  // namespace

int FindPairMatchesNarrow(const PassLists& lists, const MatcherMinutia* query, PairMatch* out,
                          std::int32_t* rotationHistogram) noexcept {
  return SearchPairs<NarrowScan, false>(lists, query, out, rotationHistogram);
}

int FindPairMatches(const PassLists& lists, const MatcherMinutia* query, PairMatch* out,
                    std::int32_t* rotationHistogram) noexcept {
  return Wide() ? FindPairMatchesWide(lists, query, out, rotationHistogram)
              : FindPairMatchesNarrow(lists, query, out, rotationHistogram);
}

}  // namespace fpalgo
