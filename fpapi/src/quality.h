#pragma once
// Image quality of captured images, the finger-presence test, and the
// correction of the fallback reader's images.
#include <cstdint>
#include <vector>

#include "imageproc.h"

namespace prindle {

// 0..100: the share of foreground 8 x 8 blocks among the interior blocks.
int ImageQualityPercent(const uint8_t* image, int width, int height);
// The same value; map (at least width / 8 x height / 8 bytes) receives the
// final block map, 1 foreground, 0 background, block rows top first.
int FingerPresence(const uint8_t* image, int width, int height, uint8_t* map);

// A count 0..10 and up to 10 line indices, as the reader stores them.
#pragma pack(push, 1)
struct LineList {
  int16_t count;
  int16_t lines[10];
};
// Rows first, then columns; little-endian in the reader.
struct CalibrationRecord {
  LineList rows;
  LineList columns;
};
#pragma pack(pop)
static_assert(sizeof(LineList) == 22);
static_assert(sizeof(CalibrationRecord) == 44);

// Appends the found entries not yet in target while it holds fewer than 10;
// an empty target takes the found list whole.
void MergeLineList(LineList& target, const LineList& found);
// Two detection passes (strict, then lenient) merged, then sorted. True when
// either list is not empty.
bool FindCalibrationLines(LineList* columns, LineList* rows, const uint8_t* image, int width, int height);
// Steps of the correction after the raw read: the reader's stored lines,
// the lines of this image, the frame, blanking or contrast, smoothing.
// image: 256 x 360, corrected in place. gradient: the reader's lines of the
// gradient scan with its calibration lines merged in; the ten lowest of each
// axis are repaired (runs of three and more are left alone by the repair).
struct GradientLines;
void CorrectFallbackImage(uint8_t* image, const CalibrationRecord& record, const GradientLines* gradient = nullptr);

}  // namespace prindle

namespace prindle {

// Lines that stand out from their neighbours by their gradient structure.
struct GradientLines {
  std::vector<int> columns, rows;
};
// image: 256 x 360. Columns in 8 strips of 32, rows in 9 strips of 40, each
// strip after the first taking the 4 lines before it too.
void ScanLinesByGradient(const uint8_t* image, GradientLines& out);
// One strip's flags after the tensor test (true: the line stands out).
std::vector<uint8_t> TensorFlags(const uint8_t* strip, int width, int height, bool columns);
// The run check: gap filling, then each run compared with its surroundings.
void CheckRuns(const uint8_t* strip, int width, int height, bool columns, std::vector<uint8_t>& flags);

}  // namespace prindle
