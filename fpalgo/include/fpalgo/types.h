// Records shared by the extraction stages, the packer and the matcher.
#pragma once

#include <cstddef>
#include <cstdint>

namespace fpalgo {

// FingerImage: 256 x 360 grey pixels, top row first, no header.
inline constexpr int kImageWidth = 256;
inline constexpr int kImageHeight = 360;
inline constexpr std::size_t kImageSize = 92160;
static_assert(kImageWidth * kImageHeight == kImageSize);

// Cell maps: 84 x 119 cells of 3 x 3 pixels; cell (r, c) covers pixel rows
// 3r+1..3r+3 and columns 3c+1..3c+3.
inline constexpr int kCellColumns = 84;
inline constexpr int kCellRows = 119;
inline constexpr std::size_t kMapSize = 9996;
static_assert(kCellColumns * kCellRows == kMapSize);
inline constexpr std::uint8_t kBackgroundBit = 0x80;

inline constexpr int kMaxCandidates = 250;
inline constexpr int kMaxMinutiae = 100;
inline constexpr int kPackedCapacity = 121;

enum MinutiaKind : std::uint8_t { kRidgeEnding = 1, kBifurcation = 2 };

// One detection candidate: direction in 240 units (255 = invalid), the
// second direction in 256 units is filled by selection.
struct MinutiaCandidate {
  std::uint16_t x;
  std::uint16_t y;
  std::uint8_t kind;
  std::uint8_t direction;
  std::uint8_t direction256;
  std::uint8_t spare;
};
static_assert(sizeof(MinutiaCandidate) == 8);

struct MinutiaCandidates {
  std::uint32_t count;
  MinutiaCandidate entries[kMaxCandidates];
};
static_assert(sizeof(MinutiaCandidates) == 4 + 8 * kMaxCandidates);

// Selection's result: direction in 256 units per turn, 0 along +x, growing
// towards +y (image down).
struct MinutiaeEntry {
  std::uint16_t x;
  std::uint16_t y;
  std::uint8_t kind;
  std::uint8_t direction;
  std::uint8_t spare[2];
};
static_assert(sizeof(MinutiaeEntry) == 8);

struct MinutiaeSet {
  std::uint16_t zero;
  std::uint16_t count;
  MinutiaeEntry entries[kMaxMinutiae];
};
static_assert(sizeof(MinutiaeSet) == 4 + 8 * kMaxMinutiae);

// The packer's input: MinutiaRecord layout, but the direction field holds
// 360 - r (1..360) instead of the template's degrees.
struct PackedMinutia {
  std::uint8_t x;
  std::uint8_t yLow;
  std::uint8_t directionLow;
  std::uint8_t flags;
};
static_assert(sizeof(PackedMinutia) == 4);

struct PackedMinutiae {
  std::uint8_t zero;
  std::uint8_t count;
  PackedMinutia entries[kPackedCapacity];
};
static_assert(sizeof(PackedMinutiae) == 2 + 4 * kPackedCapacity);

}  // namespace fpalgo
