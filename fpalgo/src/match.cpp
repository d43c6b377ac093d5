#include "fpalgo/match.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

#include "fpalgo/algorithm.h"
#include "fpalgo/matcher_area.h"
#include "fpalgo/matcher_stages.h"
#include "fpalgo/template.h"

namespace fpalgo {
namespace {

constexpr int kRetryThreshold = 40;  // r above this doubles the score
constexpr std::int32_t kPassWindowLow = 24;
constexpr std::int32_t kPassWindowHigh = 250;

bool IsOwnFormat(const std::uint8_t* t) {
  return t[1] == kFormatByte1 && t[2] == kAlgorithmCode && t[3] == kFormatByte3;
}

// Own templates lose the transform; other templates lose their singular
// points. The restore's answer is not examined: a refused template is
// compared as it came.
void PrepareCopy(std::uint8_t* t) {
  if (IsOwnFormat(t)) {
    RestoreOwnTemplateAndQuality(t);
  } else {
    std::memset(t + kOffsetSingular, 0, 3 * kSingularSlots);
    StoreTemplateCheckByte(t);
  }
}

// r = truncate(500 x raw + 0.5), in extended precision from the double.
int RoundedScore(double raw) {
  return static_cast<int>(std::trunc(100.0L * 5.0L * static_cast<long double>(raw) + 0.5L));
}

}  // namespace

// Worked out with the score's own arithmetic: 5 x raw, doubled when its
// rounded score passes the threshold (which a turned attempt that reaches
// this result always does, its first attempt having not), then capped.
std::uint32_t SaturatingResult() noexcept {
  static const std::uint32_t value = [] {
    std::uint32_t r = 0;
    for (;; ++r) {
      const double raw = static_cast<double>(std::min(r, kCertainMatchResult)) * kResultToSimilarity;
      float s = static_cast<float>(5.0 * raw);
      if (RoundedScore(raw) > kRetryThreshold) s = 2.0f * s;
      if (s >= 1.0f) break;
    }
    return r;
  }();
  return value;
}

std::vector<std::string_view> MissingStages(const MatcherStages& s) {
  std::vector<std::string_view> missing;
  if (!s.buildToleranceTable) missing.push_back("BuildToleranceTable");
  if (!s.buildReciprocalTable) missing.push_back("BuildReciprocalTable");
  if (!s.loadTemplate) missing.push_back("MatcherLoadTemplate");
  if (!s.buildReferencePairs) missing.push_back("BuildReferencePairs");
  if (!s.pass) missing.push_back("MatcherPass");
  if (!s.distanceWeights) missing.push_back("DistanceWeightTable");
  return missing;
}

void MatcherInit(MatcherState& state, const MatcherStages& stages) noexcept {
  state.workspace = nullptr;
  state.queryKeys = nullptr;
  state.slotA.minutiae = state.minutiaeA;
  state.slotA.singular = state.singularA;
  state.slotB.minutiae = state.minutiaeB;
  state.slotB.singular = state.singularB;
  state.params.passWindowLow = kPassWindowLow;
  state.params.passWindowHigh = kPassWindowHigh;
  state.stages = &stages;
}

int MatcherAttachWorkspace(MatcherState& state, std::uint8_t* workspace) noexcept {
  if (workspace == nullptr) return 0;
  // The scoring reuses a reference hull left in the workspace when its
  // points match; one not written through this state is not trusted.
  if (state.workspace != workspace) PassAreaOf(workspace).score.refHullPointCount = 0;
  state.workspace = workspace;
  std::uint32_t sentinels[kSentinelWords];
  std::fill(sentinels, sentinels + 8, 0xFFFFFFFFu);
  std::fill(sentinels + 8, sentinels + kSentinelWords, 0u);
  std::memcpy(workspace + kSentinelOffset, sentinels, sizeof sentinels);
  state.referencePairs[0].records = workspace + kReferencePairsOffset;
  state.queryKeys = reinterpret_cast<std::uint32_t*>(workspace + kQueryKeysOffset);
  if (state.stages->buildToleranceTable) state.stages->buildToleranceTable();
  return 1;
}

int MatcherLoadTemplate(MatcherState& state, MatcherTemplate& slot,
                        const std::uint8_t* tmpl) noexcept {
  if (state.stages->loadTemplate) return state.stages->loadTemplate(slot, tmpl);
  slot.count = 0;
  slot.singularCount = 0;
  return 0;
}

namespace {

// With keepReference the reference pairs of slot A are still in place from
// an earlier run on the same state and workspace.
void PreparePassKeeping(MatcherState& state, bool keepReference) noexcept {
  const MatcherStages& s = *state.stages;
  if (s.buildReciprocalTable) s.buildReciprocalTable();
  state.params.referencePairBound = kReferencePairBound;
  if (s.buildReferencePairs && !keepReference) s.buildReferencePairs(state);
  state.referenceCount = state.slotA.count;
  state.slotA.count = 0;
  state.params.rotationLimit = 43;
  state.params.translationAgreement = 13;
  state.params.borderMargin = 12;
  state.params.distanceWeights = s.distanceWeights;
  state.params.distanceWeightCount = 128;
}

}  // namespace

void PreparePass(MatcherState& state) noexcept { PreparePassKeeping(state, false); }

std::uint32_t MatcherPass(MatcherState& state, int pass) noexcept {
  return state.stages->pass ? state.stages->pass(state, pass) : 0;
}

bool PassTwoWanted(const MatcherState& state, std::uint32_t passOneResult) noexcept {
  const std::uint64_t low = static_cast<std::uint64_t>(state.params.passWindowLow) * 32;
  const std::uint64_t high = static_cast<std::uint64_t>(state.params.passWindowHigh) * 32;
  return passOneResult >= low && passOneResult <= high;
}

void SwapTemplateSlots(MatcherTemplate& a, MatcherTemplate& b) noexcept { std::swap(a, b); }

namespace {

std::uint32_t RunPasses(MatcherState& state, bool keepReference) noexcept {
  state.result = 0;
  if (state.workspace == nullptr) return 0;
  PreparePassKeeping(state, keepReference);
  state.passTwoQueryCount = 0;
  const std::uint32_t result1 = MatcherPass(state, 1);
  std::uint32_t result = result1;
  if (state.passTwoQueryCount != 0) {
    state.slotA.count = state.referenceCount;
    SwapTemplateSlots(state.slotA, state.slotB);
    state.referenceCount = state.slotA.count;
    state.passOneResult = result1;
    const std::uint32_t result2 = MatcherPass(state, 2);
    SwapTemplateSlots(state.slotA, state.slotB);
    state.referenceCount = state.slotA.count;
    state.slotA.count = 0;
    // Summed wide so that no crafted pass result can wrap the mean.
    result = static_cast<std::uint32_t>((static_cast<std::uint64_t>(result1) + result2) >> 1);
  }
  state.result = result;
  return result >> 5;
}

}  // namespace

std::uint32_t MatcherRun(MatcherState& state) noexcept { return RunPasses(state, false); }

std::uint32_t MatcherCompare(MatcherState& state, const std::uint8_t* second) noexcept {
  MatcherLoadTemplate(state, state.slotB, second);
  return MatcherRun(state);
}

void MatcherReset(MatcherState& state) noexcept {
  state.workspace = nullptr;
  state.queryKeys = nullptr;
  state.referencePairs[0].records = nullptr;
}

int CompareTemplates(const std::uint8_t* first, const std::uint8_t* second, double* raw,
                     std::uint8_t* workspace, const MatcherStages& stages) noexcept {
  if (first[kOffsetCount] == 0 || second[kOffsetCount] == 0) {
    *raw = 0.0;
    return 1;
  }
  MatcherState state{};
  MatcherInit(state, stages);
  MatcherAttachWorkspace(state, workspace);
  MatcherLoadTemplate(state, state.slotA, first);
  MatcherCompare(state, second);
  const std::uint32_t result = std::min(state.result, kCertainMatchResult);
  MatcherReset(state);
  *raw = static_cast<double>(result) * kResultToSimilarity;
  return 1;
}

namespace {

// A search hands in the same first template call after call: its prepared
// copy is kept with the bytes it was made from.
struct PreparedFirst {
  bool ready = false;
  std::uint8_t given[kTemplateSize];
  std::uint8_t prepared[kTemplateSize];
};

void PrepareFirst(const std::uint8_t* first, std::uint8_t* a, PreparedFirst* kept) {
  if (kept != nullptr && kept->ready && std::memcmp(kept->given, first, kTemplateSize) == 0) {
    std::memcpy(a, kept->prepared, kTemplateSize);
    return;
  }
  std::memcpy(a, first, kTemplateSize);
  PrepareCopy(a);
  if (kept != nullptr) {
    std::memcpy(kept->given, first, kTemplateSize);
    std::memcpy(kept->prepared, a, kTemplateSize);
    kept->ready = true;
  }
}

int ScoreWith(const std::uint8_t* first, const std::uint8_t* second, float* similarity,
              std::uint8_t* workspace, AttemptFn attempt, void* context,
              PreparedFirst* keptFirst) noexcept {
  std::uint8_t a[kTemplateSize];
  std::uint8_t b[kTemplateSize];
  PrepareFirst(first, a, keptFirst);
  std::memcpy(b, second, kTemplateSize);
  PrepareCopy(b);

  double sim1 = 0.0;
  int result = attempt(context, a, b, &sim1, workspace);
  *similarity = static_cast<float>(5.0 * sim1);
  const int r1 = RoundedScore(sim1);
  if (r1 > kRetryThreshold) {
    *similarity = 2.0f * *similarity;
  } else {
    RotateTemplate180(b);
    double sim2 = 0.0;
    result = attempt(context, a, b, &sim2, workspace);
    const int r2 = RoundedScore(sim2);
    int r = r1;
    if (r2 > r1) {
      *similarity = static_cast<float>(5.0 * sim2);
      r = r2;
    }
    if (r > kRetryThreshold) *similarity = 2.0f * *similarity;
  }
  if (*similarity > 1.0f) *similarity = 1.0f;
  return result;
}

}  // namespace

int ScoreTemplatesWith(const std::uint8_t* first, const std::uint8_t* second, float* similarity,
                       std::uint8_t* workspace, AttemptFn attempt, void* context) noexcept {
  return ScoreWith(first, second, similarity, workspace, attempt, context, nullptr);
}

namespace {

// Both attempts of one score compare the same first template, and so do
// the calls of a search. An attempt whose first template has the bytes of
// the last one loaded keeps that state: slot A as loaded and its reference
// pairs in the workspace, which a pass only reads (pass 2, taking them as
// its query list, rewrites the same angles into them).
struct SharedFirst {
  MatcherState state;
  bool loaded = false;
  std::uint8_t first[kTemplateSize];  // as loaded and paired in state
  std::uint8_t* workspace = nullptr;
  PreparedFirst prepared;
};

int CompareSharingFirst(void* context, const std::uint8_t* first, const std::uint8_t* second,
                        double* raw, std::uint8_t* workspace) {
  auto& shared = *static_cast<SharedFirst*>(context);
  if (first[kOffsetCount] == 0 || second[kOffsetCount] == 0) {
    *raw = 0.0;
    return 1;
  }
  MatcherState& state = shared.state;
  const bool kept = shared.loaded && shared.workspace == workspace &&
                    std::memcmp(shared.first, first, kTemplateSize) == 0;
  if (kept) {
    state.slotA.count = state.referenceCount;
    MatcherAttachWorkspace(state, workspace);
  } else {
    state = MatcherState{};
    MatcherInit(state, BuiltMatcherStages());
    MatcherAttachWorkspace(state, workspace);
    MatcherLoadTemplate(state, state.slotA, first);
  }
  MatcherLoadTemplate(state, state.slotB, second);
  // Only the similarity is asked for here, and it stops changing there.
  state.enoughResult = SaturatingResult();
  RunPasses(state, kept);
  std::memcpy(shared.first, first, kTemplateSize);
  shared.loaded = true;
  shared.workspace = workspace;
  const std::uint32_t result = std::min(state.result, kCertainMatchResult);
  *raw = static_cast<double>(result) * kResultToSimilarity;
  return 1;
}

}  // namespace

int ScoreTemplates(const std::uint8_t* first, const std::uint8_t* second, float* similarity,
                   std::uint8_t* workspace) noexcept {
  SharedFirst shared;
  return ScoreWith(first, second, similarity, workspace, &CompareSharingFirst, &shared, &shared.prepared);
}

std::int32_t AlgMatch(const std::uint8_t* first, const std::uint8_t* second,
                      float* similarity) noexcept {
  if (!AlgInitialised()) return kAlgFailed;
  // One workspace per thread, kept: the stages set up every part of it that
  // they read, so it need not be fresh or cleared for each call. With it the
  // first template as last loaded, which a search compares again and again.
  struct Kept {
    std::uint8_t workspace[kMatcherWorkspaceSize];
    SharedFirst shared;
  };
  thread_local std::unique_ptr<Kept> kept;
  if (!kept) {
    kept.reset(new (std::nothrow) Kept());
    if (!kept) return kAlgFailed;
  }
  float value = 0.0f;
  const int result = ScoreWith(first, second, &value, kept->workspace, &CompareSharingFirst,
                               &kept->shared, &kept->shared.prepared);
  *similarity = value;
  return result;
}

int MatchLevelThreshold(int level) noexcept {
  static constexpr int kThresholds[5] = {14, 23, 34, 48, 61};
  if (level < 1 || level > 5) level = 3;
  return kThresholds[level - 1];
}

int MatchScore(float similarity) noexcept {
  return static_cast<int>(static_cast<double>(similarity) * 100.0);
}

bool MatchesAtLevel(float similarity, int level) noexcept {
  return MatchScore(similarity) >= MatchLevelThreshold(level);
}

}  // namespace fpalgo
