#pragma once
// Image post-processing of uploaded images: the optical chain, the sensor
// repair chain and the two size conversions, as small stages that can be
// run alone. Images are 8-bit grey, row-major, top row first, w x h without
// a header. All arithmetic is integer unless a stage says otherwise.
#include <cstddef>
#include <cstdint>

namespace dactyr {

constexpr int kImageW = 256;
constexpr int kImageH = 360;
constexpr size_t kFingerImageSize = 92160;
constexpr int kSmallW = 152, kSmallH = 200;
constexpr size_t kSmallImageSize = 30400;
constexpr int kSerialW = 104, kSerialH = 144;

// ---- shared stages ----
int MeanBrightness(const uint8_t* img);  // 256 x 360
void ShiftBrightness(uint8_t* img);      // 256 x 360, toward a mean of 100
int CountGreyLevels(const uint8_t* img, int w, int h);
void StretchContrast(uint8_t* img, int w, int h, int target);
void WeightedSmooth3x3(uint8_t* img, int w, int h);
// Percentage of foreground blocks; blocks (3600 bytes or null) receives the
// blocks' deviation values.
int ForegroundCoverage(const uint8_t* img, int w, int h, uint8_t* blocks = nullptr);
// The measure behind ForegroundCoverage, with the start of its high class
// chosen: the device's a / 2 or the fingerprint API's a. map (C x R bytes or
// null) receives the final foreground map, 1 foreground, 0 background; it is
// left alone when the measure ends early with 0.
enum class HighClassStart { HalfMean, Mean };
int BlockCoverage(const uint8_t* img, int w, int h, HighClassStart start, uint8_t* blocks, uint8_t* map);
void BlankImage(uint8_t* img, int w, int h);

// ---- optical chain (256 x 360) ----
void NormaliseBackground(const uint8_t* source, uint8_t* image);
void PrepareOpticalImage(uint8_t* img);
void EnhanceOpticalImage(uint8_t* img);

// ---- repair chain ----
constexpr int kMaxBadLines = 10;
struct BadLines {
  int columns[kMaxBadLines];
  int columnCount = 0;
  int rows[kMaxBadLines];
  int rowCount = 0;
};
// marks: w x h bytes, 1 a row mark, 2 a column mark, 0 neither.
void MarkLineCandidates(const uint8_t* img, int w, int h, uint8_t* marks);
void FillMarkGaps(uint8_t* a, int len, int n);
bool HasMarkRun(const uint8_t* a, int len, int run);
void ConfirmBadLines(const uint8_t* img, int w, int h, uint8_t* columnFlags, uint8_t* rowFlags, int meanTol,
                     int varTol);
BadLines FindBadLines(int w, int h, const uint8_t* img);
// FindBadLines with the tolerances and run length given instead of chosen.
BadLines FindBadLinesWith(const uint8_t* img, int w, int h, int varTol, int meanTol, int run);
void RepairBadLines(const BadLines& lines, uint8_t* img, int w, int h);
void CopyEdgeLines(uint8_t* img, int w, int h);
void ShrinkToFrame(uint8_t* img);  // 256 x 360
void FinishImage(uint8_t* img, int w, int h);
// -3 when w > 256 or h > 360, else 0.
int RepairSensorImage(int w, uint8_t* img, int h);

// ---- size conversions, in place ----
// buffer of at least 92160 bytes whose first 30400 hold the 152 x 200 image.
void ExpandSmallImage(uint8_t* buffer);
// buffer of at least 59904 bytes whose first 14976 hold the 104 x 144 image.
void Upscale2x(uint8_t* buffer);

}  // namespace dactyr
