// The extraction stages, each callable alone on 256 x 360 planes and
// 84 x 119 cell maps, so that tests and the stage viewer can run and show
// any one of them. The frame (extract.h) strings them together.
#pragma once

#include <cstdint>

#include "fpalgo/types.h"

namespace fpalgo {

// ---- Smoothing and contrast normalisation (smooth.cpp) ----
void BoxSmooth3x3(std::uint8_t* plane, int width, int height) noexcept;
// Clipped (2r + 1)^2 mean in place, r <= 7.
void BoxBlur(std::uint8_t* plane, int radius) noexcept;
// Clipped 255 x 255 mean in place; `scratch` holds 255 rows.
void WideBoxMean(std::uint8_t* plane, std::uint8_t* scratch) noexcept;
// In place; the three planes that follow `plane` are scratch.
void NormaliseLocalContrast(std::uint8_t* plane) noexcept;
void SmoothCross5(std::uint8_t* destination, const std::uint8_t* source) noexcept;
void SmoothAlongRidges(std::uint8_t* plane, const std::uint8_t* orientation) noexcept;

// One oriented smoothing kernel: centre weight plus taps applied at
// +offset and -offset; centre + 2 * sum of taps = 256.
struct RidgeTap {
  std::int16_t weight;
  std::int8_t dy;
  std::int8_t dx;
};
struct RidgeKernel {
  int centre;
  int taps;
  RidgeTap tap[7];
};
const RidgeKernel& RidgeSmoothingKernel(int code) noexcept;

// ---- Block analysis, orientation and quality (blocks.cpp) ----
// The five measures S0..S3, Mn of each of the 84 cells of cell row `cellRow`.
struct CellMeasures {
  std::int16_t s[4];
  std::int16_t mn;
};
void DirectionalDifferences(const std::uint8_t* image, int cellRow, CellMeasures* out) noexcept;
// Direction code 0..119 from the window sums of S0..S3.
int DirectionFromSums(const std::int32_t sums[4]) noexcept;
int AnalyseBlocks(std::uint8_t* smoothed, std::uint8_t* normalised, std::uint8_t* mapArea) noexcept;
// Steps 1 to 5 of AnalyseBlocks: the maps, filtered, and the quality; O1
// keeps the block analysis's own directions.
int AnalyseBlockMeasures(const std::uint8_t* normalised, std::uint8_t* mapArea) noexcept;
// The same as a stage of the frame (the smoothed image is not read).
int AnalyseBlocksCoarse(std::uint8_t* smoothed, std::uint8_t* normalised, std::uint8_t* mapArea) noexcept;
void ComputeOrientationMap(const std::uint8_t* image, std::uint8_t* map) noexcept;
void MergeBackgroundBits(const std::uint8_t* source, std::uint8_t* destination) noexcept;

// ---- Ridge frequency (frequency.cpp) ----
struct NormalSamples {
  std::int8_t dy[12];
  std::int8_t dx[12];
  int spacing;  // S_b: 128 times the distance between neighbouring samples
};
const NormalSamples& RidgeNormalSamples(int code) noexcept;
void EstimateRidgeFrequency(const std::uint8_t* image, const std::uint8_t* orientation,
                            std::uint8_t* frequency) noexcept;

// ---- Enhancement, binarisation, hole filling (enhance.cpp) ----
struct EnhanceTap {
  std::int8_t dy;
  std::int8_t dx;
  std::int16_t weight;  // down to -288: needs 16 bits
};
struct EnhanceKernel {
  EnhanceTap tap[5];
};
// Period class 0..3, kernel direction 0..39.
const EnhanceKernel& RidgeEnhanceKernel(int periodClass, int direction) noexcept;
int PeriodClass(int frequency) noexcept;
void EnhanceRidges(std::uint8_t* image, const std::uint8_t* orientation,
                   const std::uint8_t* frequency) noexcept;
void BinariseRidges(std::uint8_t* image, const std::uint8_t* frequency) noexcept;
void RemoveSmallBlobs(std::uint8_t* image) noexcept;

// ---- Thinning and ridge tracing (thin.cpp, trace.cpp) ----
// Neighbour code: bit set where the neighbour is not ridge; bit 0 north,
// clockwise. The crossing number counts not-ridge to ridge changes.
int CrossingNumber(int code) noexcept;
int SkeletonNeighbourCode(int y, int x, int* code, const std::uint8_t* image) noexcept;
void ThinRidges(std::uint8_t* image) noexcept;
bool ThinningDeletes(int code) noexcept;
bool BridgeCode(int code) noexcept;

// Angle of (dx, dy), 0 along +x, growing towards +y.
int DirectionUnits240(int dx, int dy) noexcept;
int DirectionUnits256(int dx, int dy) noexcept;

inline constexpr int kInvalidDirection = 255;
int RidgeDirectionAt(std::uint8_t* image, int y, int x) noexcept;       // 240 units or -1
int TraceRidgeDirection(std::uint8_t* image, int y, int x) noexcept;    // 240 units or 255
int RidgeDirection256At(std::uint8_t* image, int y, int x) noexcept;    // 256 units or -1

// Pixels erased by a trace, to be set back to ridge afterwards. Fixed
// capacity, one per call: concurrent extractions share nothing.
struct TraceRecord {
  static constexpr int kCapacity = 32;
  int count = 0;
  std::int32_t at[kCapacity];
  void Push(int index) noexcept {
    if (count < kCapacity) at[count++] = index;
  }
  void Restore(std::uint8_t* image) noexcept {
    for (int i = 0; i < count; ++i) image[at[i]] = 0;
    count = 0;
  }
};
// The three branches of a junction: directions (-1 = none) and lengths in
// steps; `marked` when the branch stopped at a pixel whose crossing number
// was not 0. The traced pixels stay erased until Restore.
struct BranchTrace {
  int direction[3];
  int length[3];
  bool marked[3];
  bool sideJunction;
  int junction;
  TraceRecord record[3];
  void Restore(std::uint8_t* image) noexcept {
    image[junction] = 0;
    for (TraceRecord& r : record) r.Restore(image);
  }
};
// Up to 10 steps a branch, stopping from the fourth step on at a pixel
// whose crossing number is not 1.
BranchTrace TraceThreeBranches(std::uint8_t* image, int y, int x) noexcept;
// Directions in 240 units, none below `minimum` steps; side junctions
// from the third step on.
BranchTrace TraceBranchesLimited(std::uint8_t* image, int y, int x, int minimum,
                                 int maximum) noexcept;
// Directions in 256 units, none below 10 steps, at most 20 steps; side
// junctions from the fourth step on.
BranchTrace TraceBranchesAcrossJunctions(std::uint8_t* image, int y, int x) noexcept;

// ---- Detection (detect.cpp) ----
int CheckShortBranches(std::uint8_t* image, int y, int x, int& kind) noexcept;
int MeasureBranches(std::uint8_t* binary, std::uint8_t* skeleton, int& y, int& x) noexcept;
void DetectMinutiae(std::uint8_t* skeleton, std::uint8_t* binary, const std::uint8_t* orientation,
                    MinutiaCandidates& candidates) noexcept;
// Steps 1 to 3 of DetectMinutiae: candidates from the skeleton alone, with
// no branch measurement (the binary image is not read).
void DetectCandidates(std::uint8_t* skeleton, std::uint8_t* binary, const std::uint8_t* orientation,
                      MinutiaCandidates& candidates) noexcept;

// ---- Pruning and selection (select.cpp) ----
int IntSqrtTable(int value) noexcept;
// Up to `capacity` points (y, x) of the line, first included, last excluded.
int TraceLine(int y1, int x1, int y2, int x2, int* ys, int* xs, int capacity) noexcept;
bool LineClearOfSkeleton(const std::uint8_t* image, int y1, int x1, int y2, int x2) noexcept;
int BifurcationDirection(std::uint8_t* skeleton, int y, int x) noexcept;  // 240 units or 255
int JunctionDirection(std::uint8_t* skeleton, int y, int x) noexcept;     // 256 units or 0xFFFF
void PruneMinutiae(std::uint8_t* skeleton, MinutiaCandidates& candidates) noexcept;
void SelectMinutiae(std::uint8_t* skeleton, const std::uint8_t* orientation,
                    MinutiaCandidates& candidates, MinutiaeSet& set) noexcept;

}  // namespace fpalgo
