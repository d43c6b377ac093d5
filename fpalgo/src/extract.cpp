/*
 * Runs the chain from a grey image to a packed fingerprint template, or only its first steps for a
 * quality score. The entry points copy the caller's image into a workspace, and stages called
 * through a table of function pointers rework its planes in place. Plane 0 goes from grey image to
 * skeleton, while plane 1 holds in turn the normalised image, the source of the first frequency
 * estimate and the binary image. A null stage is skipped. With too few minutiae the template stays
 * empty, but the return value is the same.
 */
#include "fpalgo/extract.h"

#include <cstring>
#include <memory>
#include <new>

#include "fpalgo/algorithm.h"
#include "fpalgo/template.h"

namespace fpalgo {
namespace {

constexpr int kMinimumMinutiae = 7;

std::unique_ptr<AlgWorkspace> AllocateWorkspace(const std::uint8_t* image) noexcept {
  // nothrow turns an allocation failure into a null result, which the noexcept callers test. image
  // must supply kImageSize bytes; the stages work on the copy only.
  std::unique_ptr<AlgWorkspace> work(new (std::nothrow) AlgWorkspace());
  if (work) std::memcpy(work->Plane(0), image, kImageSize);
  return work;
}

void Show(StageObserver* observer, std::string_view step, const AlgWorkspace& work,
          const MinutiaCandidates* candidates = nullptr, const MinutiaeSet* set = nullptr) {
  if (observer) observer->After(step, work, candidates, set);
}

// Steps 1 to 3, shared by the extraction and the quality entry.
int ConditionAndAnalyse(AlgWorkspace& work, const ExtractionStages& s, StageObserver* o) {
  std::uint8_t* p0 = work.Plane(0);
  std::uint8_t* p1 = work.Plane(1);
  if (s.boxSmooth3x3) s.boxSmooth3x3(p0, kImageWidth, kImageHeight);
  Show(o, "BoxSmooth3x3", work);
  std::memcpy(p1, p0, kImageSize);
  if (s.normaliseLocalContrast) s.normaliseLocalContrast(p1);
  Show(o, "NormaliseLocalContrast", work);
  // The maps start at Plane(2). AnalyseBlocks leaves a 0/255 image in p1, while p0 keeps the
  // smoothed grey image for the next steps. Without this stage the quality is 0.
  const int quality = s.analyseBlocks ? s.analyseBlocks(p0, p1, work.Plane(2)) : 0;
  Show(o, "AnalyseBlocks", work);
  return quality;
}

// One round of frequency estimate, enhancement and binarisation.
void EnhanceAndBinarise(AlgWorkspace& work, const std::uint8_t* frequencySource,
                        const std::uint8_t* orientation, const ExtractionStages& s,
                        StageObserver* o) {
  std::uint8_t* p0 = work.Plane(0);
  // A cell without an estimate must read 0: EnhanceRidges then copies its pixels and
  // BinariseRidges makes them white.
  std::memset(work.F(), 0, kMapSize);
  if (s.estimateRidgeFrequency) s.estimateRidgeFrequency(frequencySource, orientation, work.F());
  Show(o, "EstimateRidgeFrequency", work);
  if (s.enhanceRidges) s.enhanceRidges(p0, orientation, work.F());
  Show(o, "EnhanceRidges", work);
  if (s.binariseRidges) s.binariseRidges(p0, work.F());
  Show(o, "BinariseRidges", work);
}

}  // namespace

// resampleWorkingImage is not checked, so a table without it still counts as complete.
std::vector<std::string_view> MissingStages(const ExtractionStages& s) {
  std::vector<std::string_view> missing;
  const auto check = [&](const void* entry, std::string_view name) {
    if (entry == nullptr) missing.push_back(name);
  };
  check(reinterpret_cast<const void*>(s.boxSmooth3x3), "BoxSmooth3x3");
  check(reinterpret_cast<const void*>(s.normaliseLocalContrast), "NormaliseLocalContrast");
  check(reinterpret_cast<const void*>(s.smoothAlongRidges), "SmoothAlongRidges");
  check(reinterpret_cast<const void*>(s.smoothCross5), "SmoothCross5");
  check(reinterpret_cast<const void*>(s.analyseBlocks), "AnalyseBlocks");
  check(reinterpret_cast<const void*>(s.computeOrientationMap), "ComputeOrientationMap");
  check(reinterpret_cast<const void*>(s.mergeBackgroundBits), "MergeBackgroundBits");
  check(reinterpret_cast<const void*>(s.estimateRidgeFrequency), "EstimateRidgeFrequency");
  check(reinterpret_cast<const void*>(s.enhanceRidges), "EnhanceRidges");
  check(reinterpret_cast<const void*>(s.binariseRidges), "BinariseRidges");
  check(reinterpret_cast<const void*>(s.removeSmallBlobs), "RemoveSmallBlobs");
  check(reinterpret_cast<const void*>(s.thinRidges), "ThinRidges");
  check(reinterpret_cast<const void*>(s.detectMinutiae), "DetectMinutiae");
  check(reinterpret_cast<const void*>(s.pruneMinutiae), "PruneMinutiae");
  check(reinterpret_cast<const void*>(s.selectMinutiae), "SelectMinutiae");
  return missing;
}

int ExtractMinutiae(AlgWorkspace& work, PackedMinutiae& packed, int& quality,
                    const ExtractionStages& s, StageObserver* o) noexcept {
  std::uint8_t* p0 = work.Plane(0);
  std::uint8_t* p1 = work.Plane(1);
  // Set before the minutiae are counted, so the caller gets the quality even when the result is
  // -1.
  quality = ConditionAndAnalyse(work, s, o);                       // steps 1-3
  if (s.resampleWorkingImage) {
    s.resampleWorkingImage(p0);
    Show(o, "ResampleWorkingImage", work);
  }
  if (s.smoothAlongRidges) s.smoothAlongRidges(p0, work.O1());     // 4
  Show(o, "SmoothAlongRidges", work);
  const std::uint8_t* frequencySource = p0;
  if (s.smoothCross5) {                                            // 5
    // The smoothed copy goes to p1 for the estimate only; p0 stays the input of the enhancement.
    s.smoothCross5(p1, p0);
    frequencySource = p1;
  }
  Show(o, "SmoothCross5", work);
  EnhanceAndBinarise(work, frequencySource, work.O1(), s, o);      // 6, 7
  if (s.computeOrientationMap) {
    // ComputeOrientationMap writes no background bits, so the merge below brings them over from
    // O1. Without this stage the whole second round is left out.
    s.computeOrientationMap(p0, work.O2());                        // 8
    Show(o, "ComputeOrientationMap", work);
    if (s.smoothAlongRidges) s.smoothAlongRidges(p0, work.O2());
    if (s.mergeBackgroundBits) s.mergeBackgroundBits(work.O1(), work.O2());
    Show(o, "MergeBackgroundBits", work);
    // p0 is both source and target here; the estimate reads the binarised ridges before the
    // enhancement changes them.
    EnhanceAndBinarise(work, p0, work.O2(), s, o);                 // 9
  }
  if (s.removeSmallBlobs) s.removeSmallBlobs(p0);                  // 10
  Show(o, "RemoveSmallBlobs", work);
  // Must precede thinning, because detection looks for bridges in the unthinned ridges of p1 and
  // for line ends in the skeleton of p0.
  std::memcpy(p1, p0, kImageSize);                                 // 11
  if (s.thinRidges) s.thinRidges(p0);                              // 12
  Show(o, "ThinRidges", work);

  MinutiaCandidates candidates;                                    // 13
  // Detection appends from count, so it has to start at 0; entries beyond count stay
  // uninitialised.
  candidates.count = 0;
  if (s.detectMinutiae) s.detectMinutiae(p0, p1, work.O1(), candidates);
  Show(o, "DetectMinutiae", work, &candidates);
  if (s.pruneMinutiae) s.pruneMinutiae(p0, candidates);            // 14
  Show(o, "PruneMinutiae", work, &candidates);
  MinutiaeSet set;                                                 // 15
  set.zero = 0;
  set.count = 0;
  if (s.selectMinutiae) s.selectMinutiae(p0, work.O1(), candidates, set);
  Show(o, "SelectMinutiae", work, &candidates, &set);
  // With six minutiae or fewer packed is not written, so a caller must not read it after -1.
  if (set.count < kMinimumMinutiae) return -1;                     // 16
  PackMinutiae(set, packed);
  return 0;
}

// Shares steps 1 to 3 with the extraction, so equal images and stages give the same score in both.
int EstimateImageQuality(AlgWorkspace& work, const ExtractionStages& stages) noexcept {
  return ConditionAndAnalyse(work, stages, nullptr);
}

int BuildTemplate(std::uint8_t algorithmCode, std::uint8_t fingerCode, AlgWorkspace* work,
                  std::uint8_t* tmpl, const ExtractionStages& stages) noexcept {
  if (work == nullptr) return -2;
  // Written first so that tmpl is a complete empty template if too few minutiae are found. Both
  // outcomes return 1; -2 is returned only for a null workspace, before tmpl is touched.
  WriteEmptyTemplate(tmpl, algorithmCode, fingerCode, kTemplateKind);
  PackedMinutiae packed;
  int quality = 0;
  if (ExtractMinutiae(*work, packed, quality, stages) != 0) return 1;
  WritePackedTemplate(packed, algorithmCode, fingerCode, quality, tmpl);
  return 1;
}

int ExtractIntoTemplate(std::int32_t, std::uint8_t fingerCode, AlgWorkspace* work,
                        std::uint8_t* tmpl, const ExtractionStages& stages) noexcept {
  std::uint8_t local[kTemplateSize];
  // The template is built in a local buffer and handed over in one copy, for which tmpl must have
  // room for kTemplateSize bytes.
  const int result = BuildTemplate(kAlgorithmCode, fingerCode, work, local, stages);
  std::memcpy(tmpl, local, kTemplateSize);
  return result;
}

std::int32_t AlgExtract(std::int32_t ignored, std::int32_t fingerCode, const std::uint8_t* image,
                        std::uint8_t* tmpl) noexcept {
  // Both failure returns leave tmpl untouched.
  if (!AlgInitialised()) return kAlgFailed;
  std::unique_ptr<AlgWorkspace> work = AllocateWorkspace(image);
  if (!work) return kAlgFailed;
  // Only the low 8 bits of fingerCode are kept, so 257 becomes 1.
  return ExtractIntoTemplate(ignored, static_cast<std::uint8_t>(fingerCode), work.get(), tmpl);
}

std::int32_t AlgQuality(const std::uint8_t* image, std::uint8_t* quality) noexcept {
  // *quality is written only on success; both failure returns leave it as it was.
  if (!AlgInitialised()) return kAlgFailed;
  std::unique_ptr<AlgWorkspace> work = AllocateWorkspace(image);
  if (!work) return kAlgFailed;
  *quality = static_cast<std::uint8_t>(EstimateImageQuality(*work));
  return kAlgOk;
}

}  // namespace fpalgo
