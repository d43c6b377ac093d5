// The matcher's numeric tables and the integer routines every stage shares.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <limits>
#include <numbers>
#include <utility>

#include "fpalgo/matcher_stages.h"
#include "vector_io.h"
#include "wide_pack.h"

namespace fpalgo {
namespace {

std::uint8_t RoundedAngle(double radians) {
  return static_cast<std::uint8_t>(std::lround(radians * 128.0 / std::numbers::pi) & 0xFF);
}

MatcherTables MakeTables() {
  MatcherTables t{};
  for (int d = 0; d < 512; ++d) {
    // round(d x 256 / 360) has no ties for whole degrees.
    t.degreeToAngle[d] = d < 360 ? static_cast<std::uint8_t>((128 + (512 * d + 360) / 720) % 256) : 0;
  }
  for (int i = 0; i < 256; ++i) {
    t.sine[i] = static_cast<std::int16_t>(std::lround(16384.0 * std::sin(2 * std::numbers::pi * i / 256)));
  }
  for (int r = 0; r < 64; ++r) {
    for (int c = 0; c < 64; ++c) t.atan[r][c] = RoundedAngle(std::atan2(r, c));
  }
  t.atan[0][0] = 64;
  for (int i = 0; i < 1226; ++i) {
    int s = 0;
    while (s * s < i) ++s;
    t.ceilSqrt[i] = static_cast<std::uint8_t>(s);
  }
  for (int k = 0; k < 256; ++k) {
    const double th = 2 * std::numbers::pi * k / 256;
    const double m = std::max(std::abs(std::sin(th)), std::abs(std::cos(th)));
    t.directionVector[k][0] = static_cast<std::int8_t>(-std::lround(50 * std::cos(th) / m));
    t.directionVector[k][1] = static_cast<std::int8_t>(std::lround(50 * std::sin(th) / m));
  }
  for (std::uint32_t i = 1; i <= 2048; ++i) {
    t.reciprocal[i] = i < 256 ? ((1u << 20) / i + 1) * 16 : (1u << 24) / i + 1;
  }
  for (std::int64_t n = 2; n < 380; ++n) {
    const std::int64_t n2 = n * n;
    const std::int64_t lower =
        33 * n < 404 ? std::min(3 * n2 / 4, n2 - 2 * n + 2) : n2 - (34 * n - 202) * (34 * n - 202) / 1225;
    const std::int64_t upper = 33 * n < 202 ? n2 : (202 * 202 + 1225 * n2 + 14140 * n) / 1156 - n2;
    t.toleranceLower[n] = static_cast<std::uint16_t>(lower);
    t.toleranceUpper[n] = static_cast<std::uint16_t>(upper);
  }
  for (int n = 0; n < 2; ++n) {
    t.toleranceLower[n] = t.toleranceLower[2];
    t.toleranceUpper[n] = t.toleranceUpper[2];
  }
  return t;
}

}  // namespace

const MatcherTables& Tables() noexcept {
  static const MatcherTables kTables = MakeTables();
  return kTables;
}

// Both run-time tables come with the rest, once per process.
void BuildReciprocalTable() noexcept { Tables(); }
void BuildToleranceTable() noexcept { Tables(); }

const std::uint8_t kAngleAgreementWeight[25] = {8,  9,  10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20,
                                                19, 18, 17, 16, 15, 14, 13, 12, 11, 10, 9,  8};

const std::uint8_t kTranslationVoteWeight[13] = {19, 20, 21, 22, 24, 25, 27, 29, 31, 34, 39, 45, 64};

const std::uint8_t kNeighbourDistanceWeight[128] = {
    255, 255, 254, 254, 247, 242, 239, 236, 233, 231, 228, 225, 222, 218, 214, 210, 207, 204, 201,
    198, 194, 192, 189, 187, 184, 181, 177, 174, 171, 169, 166, 163, 160, 157, 154, 151, 148, 144,
    142, 138, 135, 132, 129, 126, 123, 120, 117, 115, 113, 111, 109, 108, 106, 104, 102, 100, 98,
    96,  94,  93,  92,  91,  90,  87,  86,  85,  84,  83,  82,  80,  79,  78,  77,  76,  74,  73,
    72,  70,  69,  68,  66,  65,  64,  62,  61,  59,  58,  56,  55,  54,  54,  52,  52,  51,  51,
    49,  49,  48,  48,  47,  46,  46,  45,  44,  44,  44,  44,  43,  43,  42,  42,  41,  41,  40,
    40,  39,  39,  38,  38,  37,  37,  37,  37,  36,  36,  35,  35,  35};

const std::uint8_t kNearestAngleWeight[15] = {255, 241, 230, 217, 201, 182, 160, 137,
                                              116, 90,  69,  56,  46,  38,  31};

namespace {
// SupportAngleWeight as the ranges it is given in: (last index, value).
constexpr std::uint16_t kSupportRanges[][2] = {
    {0, 255},   {1, 254},   {2, 253},   {3, 252},   {4, 250},   {5, 248},   {6, 246},
    {7, 245},   {8, 243},   {9, 241},   {10, 239},  {11, 238},  {12, 236},  {13, 233},
    {14, 229},  {15, 228},  {16, 226},  {17, 225},  {18, 224},  {19, 223},  {20, 222},
    {21, 221},  {22, 219},  {23, 218},  {24, 216},  {25, 214},  {26, 212},  {27, 210},
    {28, 207},  {29, 204},  {30, 201},  {31, 199},  {32, 197},  {33, 195},  {34, 191},
    {35, 190},  {36, 188},  {37, 186},  {38, 184},  {39, 182},  {40, 180},  {41, 179},
    {43, 177},  {44, 174},  {45, 173},  {46, 171},  {47, 170},  {49, 169},  {52, 167},
    {54, 166},  {57, 164},  {59, 162},  {64, 161},  {66, 159},  {70, 157},  {72, 155},
    {77, 153},  {79, 151},  {89, 149},  {91, 147},  {112, 145}, {114, 142}, {131, 140},
    {133, 137}, {145, 135}, {147, 132}, {159, 129}, {161, 126}, {180, 123}, {182, 120},
    {206, 116}, {208, 112}, {227, 109}, {229, 105}, {247, 100}, {249, 96},  {311, 91},
    {313, 86},  {361, 80},  {363, 75},  {399, 69}};

constexpr std::array<std::uint8_t, 400> MakeSupportTable() {
  std::array<std::uint8_t, 400> v{};
  std::size_t at = 0;
  for (const auto& r : kSupportRanges) {
    while (at <= r[0]) v[at++] = static_cast<std::uint8_t>(r[1]);
  }
  return v;
}
}  // namespace

constexpr std::array<std::uint8_t, 400> kSupportAngleWeight = MakeSupportTable();


const std::uint8_t kLengthDifferenceWeight[129] = {
    255, 253, 252, 249, 248, 246, 244, 243, 240, 239, 237, 235, 233, 232, 230, 228, 226, 225, 222,
    221, 219, 217, 216, 214, 212, 211, 208, 207, 205, 203, 202, 200, 198, 197, 194, 193, 191, 189,
    187, 186, 184, 182, 180, 179, 176, 175, 173, 171, 170, 168, 166, 165, 162, 161, 159, 157, 155,
    154, 152, 151, 149, 148, 146, 145, 143, 141, 140, 139, 136, 135, 134, 132, 130, 129, 129, 127,
    125, 124, 122, 121, 119, 118, 116, 115, 113, 112, 109, 109, 107, 106, 105, 104, 102, 102, 100,
    99,  97,  96,  95,  94,  92,  91,  89,  88,  87,  86,  85,  84,  82,  81,  79,  78,  77,  76,
    74,  73,  71,  70,  69,  68,  67,  66,  64,  63,  61,  60,  58,  57,  56};

const std::int16_t kPairLengthPrior[380] = {
    160,  160,  160,  160,  160,  160,  160,  160,  160,  160,  169,  179,  184,  194,  203,  214,
    220,  229,  238,  246,  253,  260,  267,  276,  280,  287,  290,  299,  304,  308,  314,  317,
    323,  325,  331,  335,  337,  341,  343,  346,  346,  350,  354,  352,  355,  353,  356,  358,
    354,  356,  357,  358,  358,  359,  360,  360,  360,  360,  360,  359,  359,  358,  357,  356,
    354,  352,  350,  349,  347,  345,  348,  346,  349,  346,  343,  340,  337,  339,  336,  338,
    335,  331,  333,  336,  331,  334,  329,  332,  334,  329,  331,  333,  335,  330,  331,  333,
    335,  336,  338,  340,  334,  336,  337,  339,  341,  342,  343,  337,  338,  339,  341,  342,
    343,  344,  345,  346,  347,  348,  341,  342,  343,  344,  345,  345,  346,  347,  348,  348,
    349,  350,  351,  352,  353,  354,  354,  364,  364,  365,  366,  367,  376,  377,  377,  378,
    379,  388,  389,  390,  391,  400,  401,  402,  403,  403,  413,  413,  414,  415,  425,  426,
    427,  427,  428,  438,  439,  440,  440,  450,  451,  452,  453,  462,  463,  464,  474,  475,
    476,  486,  487,  497,  497,  499,  508,  510,  510,  512,  522,  522,  523,  533,  534,  535,
    545,  546,  547,  558,  558,  569,  570,  570,  581,  582,  583,  593,  594,  595,  606,  607,
    618,  619,  629,  630,  631,  642,  643,  653,  654,  656,  666,  667,  678,  679,  690,  691,
    702,  702,  713,  714,  725,  726,  737,  748,  749,  761,  771,  773,  784,  795,  806,  817,
    829,  840,  851,  862,  874,  885,  896,  907,  918,  940,  951,  973,  995,  1017, 1039, 1060,
    1082, 1104, 1126, 1148, 1170, 1192, 1214, 1236, 1258, 1281, 1303, 1325, 1348, 1370, 1393, 1416,
    1438, 1461, 1484, 1507, 1530, 1553, 1576, 1599, 1622, 1645, 1668, 1692, 1715, 1738, 1761, 1785,
    1808, 1831, 1854, 1878, 1901, 1925, 1948, 1972, 1995, 2019, 2043, 2067, 2091, 2115, 2139, 2163,
    2188, 2212, 2236, 2261, 2285, 2310, 2333, 2358, 2382, 2406, 2431, 2455, 2480, 2505, 2530, 2554,
    2579, 2603, 2627, 2652, 2677, 2702, 2727, 2752, 2777, 2803, 2828, 2852, 2877, 2903, 2928, 2953,
    2979, 3004, 3029, 3054, 3080, 3105, 3131, 3156, 3181, 3208, 3234, 3260, 3285, 3311, 3337, 3362,
    3388, 3414, 3440, 3465, 3492, 3517, 3543, 3569, 3595, 3621, 3647, 3673, 3699, 3725, 3751, 3777,
    3803, 3829, 3855, 3881, 3908, 3934, 3961, 3988, 4016, 4043, 4069, 4096};

std::uint8_t Atan2Byte(std::int32_t dx, std::int32_t dy) noexcept { return Atan2Byte(Tables(), dx, dy); }

std::uint32_t IntSqrt(std::uint32_t v) noexcept {
  std::uint32_t bit = 1u << 30;
  while (bit > v) bit >>= 2;
  std::uint32_t r = 0;
  while (bit != 0) {
    if (v >= r + bit) {
      v -= r + bit;
      r = (r >> 1) + bit;
    } else {
      r >>= 1;
    }
    bit >>= 2;
  }
  return r;
}

// The most keys a matcher list holds (112 minutiae, pairs of them).
constexpr std::size_t kKeyCapacity = 112 * 111 / 2;

namespace {

// Digit counts turned into each digit's first place, for the digits
// 0 .. digits - 1.
// Four counts a step: each step's sums within it, then the sum before it.
inline void StartsOf(std::uint32_t* at, std::uint32_t digits) {
  __m128i before = _mm_setzero_si128();
  std::uint32_t d = 0;
  for (; d + 4 <= digits; d += 4) {
    const __m128i counts = Load(at + d);
    __m128i sums = _mm_add_epi32(counts, _mm_slli_si128(counts, 4));
    sums = _mm_add_epi32(sums, _mm_slli_si128(sums, 8));
    Store(at + d, _mm_add_epi32(before, _mm_sub_epi32(sums, counts)));
    before = _mm_add_epi32(before, _mm_shuffle_epi32(sums, 0xFF));
  }
  std::uint32_t sum = static_cast<std::uint32_t>(_mm_cvtsi128_si32(before));
  for (; d < digits; ++d) {
    const std::uint32_t n = at[d];
    at[d] = sum;
    sum += n;
  }
}

// Stable counting-sort rounds a byte each, four of them, which leaves the
// result where it started. One pass counts the digits of every round, and
// the last round's places run only up to the largest key's digit.
void ByteRadixSort(std::uint32_t* keys, std::size_t count) {
  constexpr int kRounds = 4;
  constexpr std::uint32_t kMask = 0xFF;
  std::uint32_t buffer[kKeyCapacity];
  std::uint32_t offsets[kRounds][kMask + 1] = {};
  std::uint32_t largest = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint32_t k = keys[i];
    for (int round = 0; round < kRounds; ++round) ++offsets[round][(k >> (8 * round)) & kMask];
    largest = std::max(largest, k);
  }
  std::uint32_t* from = keys;
  std::uint32_t* to = buffer;
  for (int round = 0; round < kRounds; ++round) {
    const int shift = 8 * round;
    StartsOf(offsets[round], round == kRounds - 1 ? (largest >> shift) + 1 : kMask + 1);
    std::uint32_t* o = offsets[round];
    for (std::size_t i = 0; i < count; ++i) to[o[(from[i] >> shift) & kMask]++] = from[i];
    std::swap(from, to);
  }
}

}  // namespace

// Radix sort, a byte a round, for the key lists the matcher builds; short
// and longer lists go to the library sort.
void SortItems(std::uint32_t* keys, std::size_t count) noexcept {
  if (count > kKeyCapacity || count < 64) {
    std::sort(keys, keys + count);
    return;
  }
  ByteRadixSort(keys, count);
}

namespace {

// Partitions keys[from, count) (at most kKeyCapacity) after below and over
// keys already placed; the part above the bound, gathered in above, then
// follows the part below.
std::size_t PartitionFrom(std::uint32_t* keys, std::uint32_t* above, std::size_t from, std::size_t count,
                          std::uint32_t bound, std::size_t below, std::size_t over) {
  KeySink sink{keys, above, bound, static_cast<int>(below), static_cast<int>(over)};
  for (std::size_t i = from; i < count; ++i) sink.Put(keys[i]);
  sink.Join();
  return static_cast<std::size_t>(sink.below);
}

// Eight keys a step: the keys up to the bound packed in place (a step's
// store reaches no further than the step itself), the others into a list
// of their own with room for a step past its end.
[[gnu::target("avx2")]] std::size_t PartitionWide(std::uint32_t* keys, std::size_t count, std::uint32_t bound) {
  std::uint32_t above[kKeyCapacity + 8];
  const __m256i flip = _mm256_set1_epi32(std::numeric_limits<std::int32_t>::min());
  const __m256i boundV = _mm256_xor_si256(_mm256_set1_epi32(static_cast<std::int32_t>(bound)), flip);
  std::size_t below = 0, over = 0, i = 0;
  for (; i + 8 <= count; i += 8) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(keys + i));
    // Compared as signed words once the top bit is flipped.
    const int longer =
        _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpgt_epi32(_mm256_xor_si256(v, flip), boundV)));
    below += static_cast<std::size_t>(StorePacked(keys + below, v, ~longer & 0xFF));
    over += static_cast<std::size_t>(StorePacked(above + over, v, longer));
  }
  return PartitionFrom(keys, above, i, count, bound, below, over);
}

}  // namespace

std::size_t PartitionKeys(std::uint32_t* keys, std::size_t count, std::uint32_t bound) noexcept {
  if (Wide() && count <= kKeyCapacity) return PartitionWide(keys, count, bound);
  return PartitionKeysNarrow(keys, count, bound);
}

// Stable, so that both parts keep the order the keys were made in, which
// SortPairKeys relies on.
std::size_t PartitionKeysNarrow(std::uint32_t* keys, std::size_t count, std::uint32_t bound) noexcept {
  if (count > kKeyCapacity) {
    return static_cast<std::size_t>(
        std::stable_partition(keys, keys + count, [bound](std::uint32_t k) { return k <= bound; }) - keys);
  }
  std::uint32_t above[kKeyCapacity];
  return PartitionFrom(keys, above, 0, count, bound, 0, 0);
}

namespace {

// The largest key, eight at a time with the wider registers.
[[gnu::target("avx2")]] std::uint32_t LargestKeyWide(const std::uint32_t* keys, std::size_t count) {
  __m256i best = _mm256_setzero_si256();
  std::size_t i = 0;
  for (; i + 8 <= count; i += 8) {
    best = _mm256_max_epu32(best, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(keys + i)));
  }
  alignas(32) std::uint32_t lanes[8];
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), best);
  std::uint32_t largest = *std::max_element(lanes, lanes + 8);
  for (; i < count; ++i) largest = std::max(largest, keys[i]);
  return largest;
}

// The same four at a time: compared as signed words once the top bit is
// flipped (x - 2^31 keeps the order of unsigned x).
std::uint32_t LargestKey(const std::uint32_t* keys, std::size_t count) {
  if (Wide()) return LargestKeyWide(keys, count);
  const __m128i flip = _mm_set1_epi32(std::numeric_limits<std::int32_t>::min());
  __m128i best = flip;
  std::size_t i = 0;
  for (; i + 4 <= count; i += 4) {
    const __m128i v = _mm_xor_si128(Load(keys + i), flip);
    const __m128i greater = _mm_cmpgt_epi32(v, best);
    best = _mm_or_si128(_mm_and_si128(greater, v), _mm_andnot_si128(greater, best));
  }
  alignas(16) std::uint32_t lanes[4];
  Store(lanes, _mm_xor_si128(best, flip));
  std::uint32_t largest = std::max({lanes[0], lanes[1], lanes[2], lanes[3]});
  for (; i < count; ++i) largest = std::max(largest, keys[i]);
  return largest;
}

// Stable counting sort of pair keys by length; equal lengths already stand
// in pair order (bits 0..13), so this sorts the keys whole. Two rounds over
// the length's bits up to the longest one's top bit, split evenly: lists
// of short pairs count few digits. The upper round's digit is all the bits
// above the lower one's, so it needs no mask. Each form of the upper
// round's shift is compiled apart, so that each key is shifted by a
// constant rather than by a count moved into place for it.
template <int kHighShift>
void SortByLengthWith(std::uint32_t* keys, std::size_t count, std::uint32_t largest) {
  constexpr int lowShift = 14;
  constexpr std::uint32_t lowMask = (1u << (kHighShift - lowShift)) - 1;
  constexpr std::uint32_t lowDigits = lowMask + 1;
  const std::uint32_t highDigits = (largest >> kHighShift) + 1;
  std::uint32_t lowAt[512], highAt[512];
  std::fill_n(lowAt, lowDigits, 0);
  std::fill_n(highAt, highDigits, 0);
  // The passes over the keys are unrolled twice: fewer loop steps, and
  // an odd key left over is a branch the processor learns (four were not).
#pragma GCC unroll 2
  for (std::size_t i = 0; i < count; ++i) {
    ++lowAt[(keys[i] >> lowShift) & lowMask];
    ++highAt[keys[i] >> kHighShift];
  }
  StartsOf(lowAt, lowDigits);
  StartsOf(highAt, highDigits);
  std::uint32_t buffer[kKeyCapacity];
#pragma GCC unroll 2
  for (std::size_t i = 0; i < count; ++i) buffer[lowAt[(keys[i] >> lowShift) & lowMask]++] = keys[i];
#pragma GCC unroll 2
  for (std::size_t i = 0; i < count; ++i) keys[highAt[buffer[i] >> kHighShift]++] = buffer[i];
}

template <int... kShifts>
void SortByLengthAmong(std::uint32_t* keys, std::size_t count, std::uint32_t largest, int highShift,
                       std::integer_sequence<int, kShifts...>) {
  ((highShift == 14 + kShifts ? SortByLengthWith<14 + kShifts>(keys, count, largest) : void()), ...);
}

void SortByLength(std::uint32_t* keys, std::size_t count) {
  const std::uint32_t largest = LargestKey(keys, count);
  const int bits = std::bit_width(largest >> 14);
  // Lengths below 2^18: a shift of 14 .. 14 + 9.
  SortByLengthAmong(keys, count, largest, 14 + (bits + 1) / 2, std::make_integer_sequence<int, 10>{});
}

// Short lists: each key goes straight to its place, the number of keys
// below it (and of equal ones before it), counted eight at a time. No
// branch depends on the keys, where a comparison sort of a few dozen keys
// mispredicts often.
constexpr std::size_t kRankedMost = 64;

[[gnu::target("avx2")]] void SortByRank(std::uint32_t* keys, std::size_t count) {
  // Compared as signed words once the top bit is flipped; the padding is
  // the largest word, below no key and counted by none.
  alignas(32) std::int32_t flipped[kRankedMost + 8];
  for (std::size_t i = 0; i < count; ++i) flipped[i] = static_cast<std::int32_t>(keys[i] ^ 0x80000000u);
  std::fill(flipped + count, flipped + kRankedMost + 8, std::numeric_limits<std::int32_t>::max());
  std::uint32_t sorted[kRankedMost];
  const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  for (std::size_t i = 0; i < count; ++i) {
    const __m256i key = _mm256_set1_epi32(flipped[i]);
    const std::size_t own = i & ~std::size_t{7};  // the step holding key i
    // Steps before it count the keys not above key i: a lane counts 1 a
    // step, less 1 where its key is above.
    __m256i rank = _mm256_set1_epi32(static_cast<int>(own / 8));
    for (std::size_t j = 0; j < own; j += 8) {
      rank = _mm256_add_epi32(rank, _mm256_cmpgt_epi32(_mm256_load_si256(reinterpret_cast<const __m256i*>(flipped + j)), key));
    }
    // Its own step: the keys below, and the equal ones before it.
    const __m256i other = _mm256_load_si256(reinterpret_cast<const __m256i*>(flipped + own));
    const __m256i before = _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(i - own)), lane);
    rank = _mm256_sub_epi32(rank, _mm256_or_si256(_mm256_cmpgt_epi32(key, other),
                                                  _mm256_and_si256(_mm256_cmpeq_epi32(key, other), before)));
    // Steps after it: the keys below.
    for (std::size_t j = own + 8; j < count; j += 8) {
      rank = _mm256_sub_epi32(rank, _mm256_cmpgt_epi32(key, _mm256_load_si256(reinterpret_cast<const __m256i*>(flipped + j))));
    }
    const __m128i half = _mm_add_epi32(_mm256_castsi256_si128(rank), _mm256_extracti128_si256(rank, 1));
    const __m128i quarter = _mm_add_epi32(half, _mm_shuffle_epi32(half, 0x4E));
    const int at = _mm_cvtsi128_si32(_mm_add_epi32(quarter, _mm_shuffle_epi32(quarter, 0xB1)));
    sorted[at] = keys[i];
  }
  std::copy(sorted, sorted + count, keys);
}

}  // namespace

void SortPairKeys(std::uint32_t* keys, std::size_t count) noexcept {
  if (count < kRankedMost && Wide()) {
    SortByRank(keys, count);
    return;
  }
  if (count > kKeyCapacity || count < kRankedMost) {
    std::sort(keys, keys + count);
    return;
  }
  SortByLength(keys, count);
}

void TranslateMinutiae(MatcherMinutia* m, int count, int dx, int dy) noexcept {
  for (int i = 0; i < count; ++i) {
    m[i].x += dx;
    m[i].y += dy;
  }
}

namespace {
// Floor division by 16384 of a value that may be negative.
std::int32_t FloorDiv16384(std::int64_t v) { return static_cast<std::int32_t>(v >> 14); }
}  // namespace

namespace {

void RotateEach(MatcherMinutia* out, const MatcherMinutia* in, int from, int count, std::int64_t s, std::int64_t c,
                int theta) {
  for (int i = from; i < count; ++i) {
    const std::int64_t y = in[i].y, x = in[i].x;
    MatcherMinutia m = in[i];
    m.y = FloorDiv16384(c * y - s * x + 8192);
    m.x = FloorDiv16384(c * x + s * y + 8192);
    m.direction = (in[i].direction + static_cast<std::uint32_t>(theta)) & 0xFF;
    out[i] = m;
  }
}

// Two minutiae a step in 32-bit lanes (y, x, direction, the rest), where
// every coordinate is below 2^14 in size: c y - s x + 8192 then stays
// below 2^30. Returns how many it turned: none where the coordinates are
// larger.
[[gnu::target("avx2")]] int RotatePairsWide(MatcherMinutia* out, const MatcherMinutia* in, int count, int s, int c,
                                            int theta) {
  const int pairs = count & ~1;
  const auto* from = reinterpret_cast<const __m256i*>(in);
  const __m256i coordinates = _mm256_setr_epi32(-1, -1, 0, 0, -1, -1, 0, 0);
  __m256i largest = _mm256_setzero_si256();
  for (int k = 0; k < pairs; k += 2) {
    largest = _mm256_or_si256(largest, _mm256_and_si256(_mm256_abs_epi32(_mm256_loadu_si256(from + k / 2)), coordinates));
  }
  // |v| of the most negative word is itself, negative, and has bits set
  // above 2^14 too.
  if (!_mm256_testz_si256(largest, _mm256_set1_epi32(~((1 << 14) - 1)))) return 0;
  const __m256i cosines = _mm256_setr_epi32(c, c, 0, 0, c, c, 0, 0);
  const __m256i sines = _mm256_setr_epi32(-s, s, 0, 0, -s, s, 0, 0);
  const __m256i half = _mm256_setr_epi32(8192, 8192, 0, 0, 8192, 8192, 0, 0);
  const __m256i turn = _mm256_setr_epi32(0, 0, theta, 0, 0, 0, theta, 0);
  const __m256i directionByte = _mm256_setr_epi32(0, 0, 0xFF, 0, 0, 0, 0xFF, 0);
  auto* to = reinterpret_cast<__m256i*>(out);
  for (int k = 0; k < pairs; k += 2) {
    const __m256i v = _mm256_loadu_si256(from + k / 2);
    const __m256i swapped = _mm256_shuffle_epi32(v, 0xB1);  // x, y
    const __m256i turned = _mm256_srai_epi32(
        _mm256_add_epi32(_mm256_add_epi32(_mm256_mullo_epi32(v, cosines), _mm256_mullo_epi32(swapped, sines)), half),
        14);
    const __m256i direction = _mm256_and_si256(_mm256_add_epi32(v, turn), directionByte);
    _mm256_storeu_si256(to + k / 2, _mm256_blend_epi32(_mm256_blend_epi32(v, turned, 0x33), direction, 0x44));
  }
  return pairs;
}

void Rotate(MatcherMinutia* out, const MatcherMinutia* in, int count, int& cy, int& cx, int theta, bool wide) {
  static_assert(sizeof(MatcherMinutia) == 16 && offsetof(MatcherMinutia, x) == 4 &&
                offsetof(MatcherMinutia, direction) == 8);
  const auto& sine = Tables().sine;
  const std::int64_t s = sine[theta & 0xFF];
  const std::int64_t c = sine[(theta + 64) & 0xFF];
  const int done = wide && count >= 2 && out != in
                       ? RotatePairsWide(out, in, count, static_cast<int>(s), static_cast<int>(c), theta)
                       : 0;
  RotateEach(out, in, done, count, s, c, theta);
  std::int32_t g = FloorDiv16384(c * cx + s * cy);
  if (g < 0) g += 1;
  const std::int32_t h = FloorDiv16384(c * cy - s * cx);
  cx = cx - g;
  cy = cy - h;
}

}  // namespace

void RotateMinutiae(MatcherMinutia* out, const MatcherMinutia* in, int count, int& cy, int& cx,
                    int theta) noexcept {
  Rotate(out, in, count, cy, cx, theta, Wide());
}

void RotateMinutiaeNarrow(MatcherMinutia* out, const MatcherMinutia* in, int count, int& cy, int& cx,
                          int theta) noexcept {
  Rotate(out, in, count, cy, cx, theta, false);
}

void RotateSingularPoints(MatcherSingularPoint* out, const MatcherSingularPoint* in, int count,
                          int theta) noexcept {
  const auto& sine = Tables().sine;
  const std::int64_t s = sine[theta & 0xFF];
  const std::int64_t c = sine[(theta + 64) & 0xFF];
  for (int i = 0; i < count; ++i) {
    const std::int64_t y = in[i].y, x = in[i].x;
    MatcherSingularPoint p = in[i];
    p.y = FloorDiv16384(c * y - s * x);
    if (p.y < 0) p.y += 1;
    p.x = static_cast<std::int32_t>((c * x + s * y) / 16384);
    for (auto& d : p.directions) d = static_cast<std::uint8_t>((d + theta) & 0xFF);
    out[i] = p;
  }
}

}  // namespace fpalgo
