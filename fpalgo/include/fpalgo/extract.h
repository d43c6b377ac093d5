// The extraction pipeline frame: the work area and the order of the stages
// from the raw image to the packed minutiae. Each stage is reached through
// ExtractionStages; a stage that is not built yet is a null entry and the
// frame runs without it.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "fpalgo/types.h"

namespace fpalgo {

// Five planes of 256 x 360 bytes, allocated per call.
//   plane 0: the working image, at the end the ridge skeleton;
//   plane 1: the second image (normalised, binarised, cross-smoothed, and
//            finally the binary ridge image before thinning);
//   plane 2: the maps O1, F and O2 one after the other, then scratch;
//   planes 3 and 4: scratch of the normalisation and the block analysis.
// Stages that use "the planes that follow" reach them through this one
// contiguous block.
struct AlgWorkspace {
  std::uint8_t planes[5][kImageSize];

  std::uint8_t* Plane(int i) { return planes[i]; }
  std::uint8_t* O1() { return planes[2]; }
  std::uint8_t* F() { return planes[2] + kMapSize; }
  std::uint8_t* O2() { return planes[2] + 2 * kMapSize; }
};
static_assert(sizeof(AlgWorkspace) == 5 * kImageSize);

struct ExtractionStages {
  // Image smoothing and contrast normalisation.
  void (*boxSmooth3x3)(std::uint8_t* plane, int width, int height) = nullptr;
  void (*normaliseLocalContrast)(std::uint8_t* plane) = nullptr;
  void (*smoothAlongRidges)(std::uint8_t* plane, const std::uint8_t* orientation) = nullptr;
  void (*smoothCross5)(std::uint8_t* destination, const std::uint8_t* source) = nullptr;
  // Block analysis and orientation; analyseBlocks returns the quality.
  int (*analyseBlocks)(std::uint8_t* smoothed, std::uint8_t* normalised,
                       std::uint8_t* mapArea) = nullptr;
  void (*computeOrientationMap)(const std::uint8_t* image, std::uint8_t* map) = nullptr;
  void (*mergeBackgroundBits)(const std::uint8_t* source, std::uint8_t* destination) = nullptr;
  // Ridge frequency, enhancement and binarisation.
  void (*estimateRidgeFrequency)(const std::uint8_t* image, const std::uint8_t* orientation,
                                 std::uint8_t* frequency) = nullptr;
  void (*enhanceRidges)(std::uint8_t* image, const std::uint8_t* orientation,
                        const std::uint8_t* frequency) = nullptr;
  void (*binariseRidges)(std::uint8_t* image, const std::uint8_t* frequency) = nullptr;
  void (*removeSmallBlobs)(std::uint8_t* image) = nullptr;
  // Thinning and detection.
  void (*thinRidges)(std::uint8_t* image) = nullptr;
  void (*detectMinutiae)(std::uint8_t* skeleton, std::uint8_t* binary,
                         const std::uint8_t* orientation, MinutiaCandidates& candidates) = nullptr;
  // Pruning and selection.
  void (*pruneMinutiae)(std::uint8_t* skeleton, MinutiaCandidates& candidates) = nullptr;
  void (*selectMinutiae)(std::uint8_t* skeleton, const std::uint8_t* orientation,
                         MinutiaCandidates& candidates, MinutiaeSet& set) = nullptr;
  // A variant's hook after the block analysis: what the working image
  // becomes before the ridge stages. None in this library's own extraction.
  void (*resampleWorkingImage)(std::uint8_t* plane) = nullptr;
};

// The stages this build has. A stage that gets built is entered here.
const ExtractionStages& BuiltExtractionStages() noexcept;
// Names of the entries of `stages` that are still null.
std::vector<std::string_view> MissingStages(const ExtractionStages& stages);

// Sees what each step of the extraction produced, for tests and the stage
// viewer; the library itself never passes one.
class StageObserver {
 public:
  virtual ~StageObserver() = default;
  // `step` names the stage just run; candidates and set are null before
  // detection and selection.
  virtual void After(std::string_view step, const AlgWorkspace& work,
                     const MinutiaCandidates* candidates, const MinutiaeSet* set) = 0;
};

// 0 with `packed` filled, -1 when fewer than 7 minutiae remain; the quality
// is written in both cases. Without SmoothCross5 the ridge frequency is
// taken from the working image itself; without ComputeOrientationMap there
// is one enhancement round on O1 only.
int ExtractMinutiae(AlgWorkspace& work, PackedMinutiae& packed, int& quality,
                    const ExtractionStages& stages = BuiltExtractionStages(),
                    StageObserver* observer = nullptr) noexcept;
// Steps 1 to 3 of ExtractMinutiae: the quality 0..100.
int EstimateImageQuality(AlgWorkspace& work,
                         const ExtractionStages& stages = BuiltExtractionStages()) noexcept;
// 1, or -2 without a work area.
int BuildTemplate(std::uint8_t algorithmCode, std::uint8_t fingerCode, AlgWorkspace* work,
                  std::uint8_t* tmpl,
                  const ExtractionStages& stages = BuiltExtractionStages()) noexcept;
int ExtractIntoTemplate(std::int32_t ignored, std::uint8_t fingerCode, AlgWorkspace* work,
                        std::uint8_t* tmpl,
                        const ExtractionStages& stages = BuiltExtractionStages()) noexcept;

}  // namespace fpalgo
