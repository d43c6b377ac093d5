#include "fpalgo/template.h"

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace fpalgo {
namespace {

constexpr std::array<std::uint8_t, 256> MakeCrcTable() {
  std::array<std::uint8_t, 256> table{};
  for (int i = 0; i < 256; ++i) {
    std::uint8_t c = static_cast<std::uint8_t>(i);
    for (int bit = 0; bit < 8; ++bit) {
      c = static_cast<std::uint8_t>((c & 0x80) ? (c << 1) ^ 0xD5 : (c << 1));
    }
    table[static_cast<std::size_t>(i)] = c;
  }
  return table;
}
constexpr std::array<std::uint8_t, 256> kCrcTable = MakeCrcTable();

// kCrcSlices[k][v]: the CRC of byte v followed by k zero bytes. The CRC is
// linear, so eight bytes fold into eight independent lookups instead of a
// chain of eight dependent ones.
constexpr std::array<std::array<std::uint8_t, 256>, 8> MakeCrcSlices() {
  std::array<std::array<std::uint8_t, 256>, 8> slices{};
  slices[0] = kCrcTable;
  for (std::size_t k = 1; k < 8; ++k) {
    for (std::size_t v = 0; v < 256; ++v) slices[k][v] = kCrcTable[slices[k - 1][v]];
  }
  return slices;
}
constexpr std::array<std::array<std::uint8_t, 256>, 8> kCrcSlices = MakeCrcSlices();

// Euclidean remainder: the format's "mod" never yields a negative value.
constexpr int Mod(int v, int m) {
  const int r = v % m;
  return r < 0 ? r + m : r;
}

// Own-template transform. Positions move by one pixel and directions by one
// degree, the sign alternating with the record's index; the quality drops
// by 1 (even count) or 2 (odd count) from 10 up. The quality stage yields
// 0..5 or 10..100 only, so a stored 8 or more is always a lowered value.
constexpr int kQualityOffsetFrom = 10;
constexpr int kQualityRestoreFrom = 8;

int ShiftSign(int index) { return (index % 2 == 0) ? 1 : -1; }
int QualityAmount(int count) { return (count % 2 == 0) ? 1 : 2; }

bool InImage(int x, int y) { return x >= 0 && x < kImageWidth && y >= 0 && y < kImageHeight; }

// Moves (x, y) by (d, d) when the moved point stays inside the image.
void ShiftPosition(TemplateMinutia& m, int d) {
  if (InImage(m.x + d, m.y + d)) {
    m.x += d;
    m.y += d;
  }
}

void StoreLength(std::uint8_t* tmpl, int count) {
  const int length = count * 4 + 9;
  tmpl[kOffsetCount] = static_cast<std::uint8_t>(count);
  tmpl[kOffsetLength] = static_cast<std::uint8_t>(length >> 8);
  tmpl[kOffsetLength + 1] = static_cast<std::uint8_t>(length & 0xFF);
}

void WriteHeader(std::uint8_t* tmpl, std::uint8_t algorithmCode, std::uint8_t fingerCode,
                 std::uint8_t kind) {
  tmpl[0] = kTemplateMagic;
  tmpl[1] = kFormatByte1;
  tmpl[2] = algorithmCode;
  tmpl[3] = kFormatByte3;
  tmpl[4] = kind;
  tmpl[kOffsetFingerCode] = fingerCode;
  tmpl[kOffsetQuality] = 0;
  std::memset(tmpl + kOffsetFiller, 0xFF, kFillerLength);
}

}  // namespace

namespace {

std::uint8_t Crc8ByTables(const std::uint8_t* bytes, std::size_t length) {
  const auto& t = kCrcSlices;
  std::uint8_t crc = 0;
  std::size_t i = 0;
  for (; i + 8 <= length; i += 8) {
    const std::uint8_t* b = bytes + i;
    crc = t[7][crc ^ b[0]] ^ t[6][b[1]] ^ t[5][b[2]] ^ t[4][b[3]] ^ t[3][b[4]] ^ t[2][b[5]] ^
          t[1][b[6]] ^ t[0][b[7]];
  }
  for (; i < length; ++i) crc = kCrcTable[crc ^ bytes[i]];
  return crc;
}

// x^k modulo the generator, a polynomial of degree below 8.
constexpr long long PowerModGenerator(int k) {
  unsigned r = 1;
  for (int i = 0; i < k; ++i) {
    r <<= 1;
    if (r & 0x100) r ^= 0x1D5;
  }
  return r;
}

// Sixteen bytes a step by carry-less products. The message so far, a
// polynomial of 128 bits (the first byte's top bit the highest power), is
// moved past the next 16 bytes as its high and low halves times x^192 and
// x^128 modulo the generator, which keeps its remainder; the 16 bytes left
// have the message's CRC, worked out by the tables. Zero bytes in front
// leave a CRC unchanged, so the first step is padded with them.
[[gnu::target("pclmul,ssse3")]] std::uint8_t Crc8Folded(const std::uint8_t* bytes, std::size_t length) {
  const __m128i reverse = _mm_setr_epi8(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
  const __m128i powers = _mm_set_epi64x(PowerModGenerator(192), PowerModGenerator(128));
  std::size_t at = length % 16;
  alignas(16) std::uint8_t step[16] = {};
  if (at == 0) at = 16;
  std::memcpy(step + 16 - at, bytes, at);
  __m128i folded = _mm_shuffle_epi8(_mm_load_si128(reinterpret_cast<const __m128i*>(step)), reverse);
  for (; at < length; at += 16) {
    const __m128i next =
        _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + at)), reverse);
    folded = _mm_xor_si128(
        _mm_xor_si128(_mm_clmulepi64_si128(folded, powers, 0x11), _mm_clmulepi64_si128(folded, powers, 0x00)), next);
  }
  _mm_store_si128(reinterpret_cast<__m128i*>(step), _mm_shuffle_epi8(folded, reverse));
  return Crc8ByTables(step, 16);
}

bool HasCarryLessProduct() {
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("ssse3");
  }();
  return has;
}

}  // namespace

std::uint8_t TemplateCrc8(const std::uint8_t* bytes, std::size_t length) noexcept {
  if (length >= 32 && HasCarryLessProduct()) return Crc8Folded(bytes, length);
  return Crc8ByTables(bytes, length);
}

bool TemplateCheckByteValid(const std::uint8_t* tmpl) noexcept {
  return TemplateCrc8(tmpl, kCheckedLength) == tmpl[kOffsetCheck];
}

void StoreTemplateCheckByte(std::uint8_t* tmpl) noexcept {
  tmpl[kOffsetCheck] = TemplateCrc8(tmpl, kCheckedLength);
}

void WriteMinutiaRecord(std::uint8_t* record, const TemplateMinutia& m) noexcept {
  record[0] = static_cast<std::uint8_t>(m.x & 0xFF);
  record[1] = static_cast<std::uint8_t>(m.y & 0xFF);
  record[2] = static_cast<std::uint8_t>(m.direction & 0xFF);
  record[3] = static_cast<std::uint8_t>(0xFC | (((m.direction >> 8) & 1) << 1) | ((m.y >> 8) & 1));
}

TemplateMinutia ReadMinutiaRecord(const std::uint8_t* record) noexcept {
  return TemplateMinutia{record[0], ((record[3] & 1) << 8) | record[1],
                         (((record[3] >> 1) & 1) << 8) | record[2]};
}

int DirectionToDegrees(std::uint8_t a) noexcept {
  const int r = (a * 360 + 128) / 256;
  return Mod(360 - r, 360);
}

void WriteEmptyTemplate(std::uint8_t* tmpl, std::uint8_t algorithmCode, std::uint8_t fingerCode,
                        std::uint8_t kind) noexcept {
  std::memset(tmpl, 0, kTemplateSize);
  WriteHeader(tmpl, algorithmCode, fingerCode, kind);
  StoreTemplateCheckByte(tmpl);
}

int PackMinutiae(const MinutiaeSet& set, PackedMinutiae& packed) noexcept {
  const int count = std::min<int>(set.count, kMaxMinutiae);
  packed.zero = 0;
  packed.count = static_cast<std::uint8_t>(count);
  for (int i = 0; i < count; ++i) {
    const MinutiaeEntry& e = set.entries[i];
    const int r = (e.direction * 360 + 128) / 256;
    const int stored = 360 - r;  // 1..360
    PackedMinutia& p = packed.entries[i];
    p.x = static_cast<std::uint8_t>(e.x & 0xFF);
    p.yLow = static_cast<std::uint8_t>(e.y & 0xFF);
    p.directionLow = static_cast<std::uint8_t>(stored & 0xFF);
    p.flags = static_cast<std::uint8_t>(0xFC | (((stored >> 8) & 1) << 1) | ((e.y >> 8) & 1));
  }
  return 0;
}

int PackTemplate(const PackedMinutiae& packed, std::uint8_t algorithmCode, std::uint8_t fingerCode,
                 std::uint8_t* tmpl, TemplateForm form) noexcept {
  std::memset(tmpl, 0, kTemplateSize);
  if (packed.count == 0) return 1;
  const int count = std::min<int>(packed.count, kRecordCapacity);
  WriteHeader(tmpl, algorithmCode, fingerCode, kTemplateKind);
  StoreLength(tmpl, count);
  for (int i = 0; i < count; ++i) {
    const PackedMinutia& p = packed.entries[i];
    const int stored = (((p.flags >> 1) & 1) << 8) | p.directionLow;
    TemplateMinutia m{p.x, ((p.flags & 1) << 8) | p.yLow, Mod(360 - stored, 360)};
    const int s = form == TemplateForm::kOwn ? ShiftSign(i) : 0;
    if (s != 0) ShiftPosition(m, s);
    const int w = Mod(m.direction + s, 360);
    m.direction = Mod(360 - w, 360);
    WriteMinutiaRecord(tmpl + kOffsetMinutiae + 4 * i, m);
  }
  StoreTemplateCheckByte(tmpl);
  return 0;
}

void OffsetTemplateQuality(std::uint8_t* tmpl) noexcept {
  const int q = tmpl[kOffsetQuality];
  if (q >= kQualityOffsetFrom) {
    tmpl[kOffsetQuality] = static_cast<std::uint8_t>(q - QualityAmount(tmpl[kOffsetCount]));
  }
}

void WritePackedTemplate(const PackedMinutiae& packed, std::uint8_t algorithmCode,
                         std::uint8_t fingerCode, int quality, std::uint8_t* tmpl,
                         TemplateForm form) noexcept {
  if (PackTemplate(packed, algorithmCode, fingerCode, tmpl, form) != 0) {
    WriteEmptyTemplate(tmpl, algorithmCode, fingerCode, kTemplateKind);
    return;
  }
  tmpl[kOffsetQuality] = static_cast<std::uint8_t>(quality);
  if (form == TemplateForm::kOwn) OffsetTemplateQuality(tmpl);
  StoreTemplateCheckByte(tmpl);
}

namespace {

// The restores without the check byte: true when the bytes changed.
bool RestoreQualityByte(std::uint8_t* tmpl) {
  const int q = tmpl[kOffsetQuality];
  if (q < kQualityRestoreFrom) return false;
  const int restored = std::min(100, q + QualityAmount(tmpl[kOffsetCount]));
  if (restored == q) return false;
  tmpl[kOffsetQuality] = static_cast<std::uint8_t>(restored);
  return true;
}

// -1 refused, 0 not an own-format template, 1 restored.
int RestoreOwnRecords(std::uint8_t* tmpl) {
  if (tmpl[3] != kFormatByte3) return 0;
  if (tmpl[0] != kTemplateMagic || tmpl[4] != kTemplateKind) return -1;
  const int count = tmpl[kOffsetCount];
  if (count == 0) return -1;
  UnpackedTemplate list;
  if (UnpackTemplate(tmpl, list) != 0) return -1;
  for (int i = 0; i < list.count; ++i) {
    TemplateMinutia m = list.minutiae[i];
    const int s = ShiftSign(i);
    ShiftPosition(m, -s);
    // The packer's turn by s undone: (360 - w) mod 360 with
    // w = ((360 - d) mod 360 - s) mod 360 is (d + s) mod 360 for d in 0..359.
    const int d = m.direction + s;
    m.direction = d < 0 ? d + 360 : (d >= 360 ? d - 360 : d);
    WriteMinutiaRecord(tmpl + kOffsetMinutiae + 4 * i, m);
  }
  return 1;
}

}  // namespace

int RestoreTemplateQuality(std::uint8_t* tmpl) noexcept {
  if (RestoreQualityByte(tmpl)) StoreTemplateCheckByte(tmpl);
  return 0;
}

int UnpackTemplate(const std::uint8_t* tmpl, UnpackedTemplate& out) noexcept {
  out.count = 0;
  out.singularCount = 0;
  if (!TemplateCheckByteValid(tmpl)) return -1;
  const int count = tmpl[kOffsetCount];
  if (count > kRecordCapacity) return -1;
  for (int i = 0; i < count; ++i) {
    const TemplateMinutia m = ReadMinutiaRecord(tmpl + kOffsetMinutiae + 4 * i);
    if (!InImage(m.x, m.y) || m.direction >= 360) {
      out.count = 0;
      return -1;
    }
    out.minutiae[i] = m;
  }
  out.count = count;
  for (std::size_t slot = 0; slot < kSingularSlots; ++slot) {
    const std::uint8_t* s = tmpl + kOffsetSingular + 3 * slot;
    const int x = s[0];
    const int y = ((s[2] & 1) << 8) | s[1];
    if (x >= 1 && x <= 255 && y >= 1 && y <= 359) out.singular[out.singularCount++] = {x, y};
  }
  return 0;
}

int RestoreOwnTemplate(std::uint8_t* tmpl) noexcept {
  const int restored = RestoreOwnRecords(tmpl);
  if (restored > 0) StoreTemplateCheckByte(tmpl);
  return restored < 0 ? -1 : 0;
}

int RestoreOwnTemplateAndQuality(std::uint8_t* tmpl) noexcept {
  const int restored = RestoreOwnRecords(tmpl);
  const bool qualityChanged = RestoreQualityByte(tmpl);
  if (restored > 0 || qualityChanged) StoreTemplateCheckByte(tmpl);
  return restored < 0 ? -1 : 0;
}

int RotateTemplate180(std::uint8_t* tmpl) noexcept {
  UnpackedTemplate list;
  if (UnpackTemplate(tmpl, list) != 0) {
    // Refused: the template keeps its bytes but loses its minutiae.
    StoreLength(tmpl, 0);
    StoreTemplateCheckByte(tmpl);
    return 0;
  }
  const int count = std::min(list.count, kTurnCapacity);
  StoreLength(tmpl, count);
  // Every turned point is written from the first slot on and the slots left
  // over are cleared, so no unturned point stays behind.
  std::memset(tmpl + kOffsetSingular, 0, 3 * kSingularSlots);
  for (int i = 0; i < list.singularCount; ++i) {
    const int x = 255 - list.singular[i].x;
    const int y = 359 - list.singular[i].y;
    std::uint8_t* s = tmpl + kOffsetSingular + 3 * i;
    s[0] = static_cast<std::uint8_t>(x);
    s[1] = static_cast<std::uint8_t>(y & 0xFF);
    s[2] = static_cast<std::uint8_t>(0xFE | ((y >> 8) & 1));
  }
  for (int i = 0; i < count; ++i) {
    const TemplateMinutia& m = list.minutiae[i];
    WriteMinutiaRecord(tmpl + kOffsetMinutiae + 4 * i,
                       TemplateMinutia{255 - m.x, 359 - m.y, (m.direction + 180) % 360});
  }
  StoreTemplateCheckByte(tmpl);
  return 0;
}

}  // namespace fpalgo
