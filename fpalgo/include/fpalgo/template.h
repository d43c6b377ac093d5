// FingerTemplate: the 512-byte minutiae record that the whole system stores
// and carries, its check byte, its writers, the own-template transform and
// the turn by 180 degrees.
//
// Every function works on the caller's 512-byte buffer and never touches a
// byte past it, whatever the buffer holds.
#pragma once

#include <cstddef>
#include <cstdint>

#include "fpalgo/types.h"

namespace fpalgo {

inline constexpr std::size_t kTemplateSize = 512;
inline constexpr std::size_t kCheckedLength = 511;  // bytes 0..510 carry the CRC

inline constexpr std::uint8_t kTemplateMagic = 0x43;  // 'C'
inline constexpr std::uint8_t kFormatByte1 = 0x01;
inline constexpr std::uint8_t kAlgorithmCode = 0x12;
inline constexpr std::uint8_t kFormatByte3 = 0x0E;
inline constexpr std::uint8_t kTemplateKind = 0x01;
inline constexpr std::uint8_t kNoFingerCode = 99;

inline constexpr std::size_t kOffsetFingerCode = 5;
inline constexpr std::size_t kOffsetQuality = 6;
inline constexpr std::size_t kOffsetFiller = 7;
inline constexpr std::size_t kFillerLength = 12;
inline constexpr std::size_t kOffsetCount = 19;
inline constexpr std::size_t kOffsetLength = 20;
inline constexpr std::size_t kOffsetSingular = 22;
inline constexpr std::size_t kSingularSlots = 3;
inline constexpr std::size_t kOffsetMinutiae = 31;
inline constexpr std::size_t kOffsetCheck = 511;

// Bytes 31..510 hold at most 120 four-byte records.
inline constexpr int kRecordCapacity = 120;
// The turn keeps at most this many records.
inline constexpr int kTurnCapacity = 119;

// CRC-8, polynomial 0xD5, initial value 0, no reflection, no final XOR.
std::uint8_t TemplateCrc8(const std::uint8_t* bytes, std::size_t length) noexcept;
// True when byte 511 is the CRC of bytes 0..510.
bool TemplateCheckByteValid(const std::uint8_t* tmpl) noexcept;
// Stores the CRC of bytes 0..510 in byte 511.
void StoreTemplateCheckByte(std::uint8_t* tmpl) noexcept;

// One minutia of a template, in template units: x column 0..255, y row
// (9 bits), direction in degrees (9 bits) as stored.
struct TemplateMinutia {
  std::int32_t x;
  std::int32_t y;
  std::int32_t direction;
};
struct TemplatePoint {
  std::int32_t x;
  std::int32_t y;
};

void WriteMinutiaRecord(std::uint8_t* record, const TemplateMinutia& m) noexcept;
TemplateMinutia ReadMinutiaRecord(const std::uint8_t* record) noexcept;

// Extraction direction a (256 units per turn) to the template's degrees
// t = (360 - r) mod 360, r = (a * 360 + 128) div 256.
int DirectionToDegrees(std::uint8_t a) noexcept;

void WriteEmptyTemplate(std::uint8_t* tmpl, std::uint8_t algorithmCode, std::uint8_t fingerCode,
                        std::uint8_t kind) noexcept;
int PackMinutiae(const MinutiaeSet& set, PackedMinutiae& packed) noexcept;
// kOwn: the own-template transform (positions and directions moved by one,
// alternately) and the quality offset; kPlain: the minutiae as extracted,
// as the key library writes them.
enum class TemplateForm { kOwn, kPlain };
// 0 when written, 1 when the list is empty (the buffer is then all zero).
int PackTemplate(const PackedMinutiae& packed, std::uint8_t algorithmCode, std::uint8_t fingerCode,
                 std::uint8_t* tmpl, TemplateForm form = TemplateForm::kOwn) noexcept;
void OffsetTemplateQuality(std::uint8_t* tmpl) noexcept;
// The template writer after a successful extraction: PackTemplate, the
// quality in byte 6, OffsetTemplateQuality and the check byte; the empty
// template when the list is empty.
void WritePackedTemplate(const PackedMinutiae& packed, std::uint8_t algorithmCode,
                         std::uint8_t fingerCode, int quality, std::uint8_t* tmpl,
                         TemplateForm form = TemplateForm::kOwn) noexcept;
// 0 restored (or not an own-format template: nothing done), -1 refused.
int RestoreOwnTemplate(std::uint8_t* tmpl) noexcept;
int RestoreTemplateQuality(std::uint8_t* tmpl) noexcept;
// RestoreOwnTemplate then RestoreTemplateQuality, the check byte stored once.
int RestoreOwnTemplateAndQuality(std::uint8_t* tmpl) noexcept;
int RotateTemplate180(std::uint8_t* tmpl) noexcept;

// The working list of the turn: the minutiae and singular points of a
// template whose bytes can be trusted.
struct UnpackedTemplate {
  int count = 0;
  TemplateMinutia minutiae[kRecordCapacity];
  int singularCount = 0;
  TemplatePoint singular[kSingularSlots];
};

// Reads a template into the working list. Refused (-1, list empty) when the
// check byte is wrong, the count runs past the record area, or a minutia
// lies outside the image or has a direction outside 0..359. A singular
// slot is taken when x is 1..255 and y 1..359, others are skipped.
int UnpackTemplate(const std::uint8_t* tmpl, UnpackedTemplate& out) noexcept;

}  // namespace fpalgo
