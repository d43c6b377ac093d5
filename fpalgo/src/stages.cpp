// The stages this build has. Each stage, once built, is entered in its
// table here; until then its entry stays null and the frames run without it.
#include "fpalgo/extract.h"
#include "fpalgo/extraction_stages.h"
#include "fpalgo/match.h"
#include "fpalgo/matcher_stages.h"

namespace fpalgo {

const ExtractionStages& BuiltExtractionStages() noexcept {
  static constexpr ExtractionStages kStages{
      &BoxSmooth3x3,  &NormaliseLocalContrast, &SmoothAlongRidges,      &SmoothCross5,
      &AnalyseBlocks, &ComputeOrientationMap,  &MergeBackgroundBits,    &EstimateRidgeFrequency,
      &EnhanceRidges, &BinariseRidges,         &RemoveSmallBlobs,       &ThinRidges,
      &DetectMinutiae, &PruneMinutiae,         &SelectMinutiae};
  return kStages;
}

const MatcherStages& BuiltMatcherStages() noexcept {
  static constexpr MatcherStages kStages{.buildToleranceTable = &BuildToleranceTable,
                                         .buildReciprocalTable = &BuildReciprocalTable,
                                         .loadTemplate = &LoadMatcherTemplateDeferred,
                                         .buildReferencePairs = &BuildReferencePairs,
                                         .pass = &RunMatcherPass,
                                         .distanceWeights = kNeighbourDistanceWeight};
  return kStages;
}

}  // namespace fpalgo
