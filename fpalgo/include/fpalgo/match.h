// The matcher frame: the two-attempt score, the raw similarity of one
// attempt, the matcher state and the driver of its one or two passes. The
// stages of a pass (template loading, pair lists, alignment search and
// scoring) are reached through MatcherStages; a stage not built yet is a
// null entry and the frame runs without it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace fpalgo {

inline constexpr std::size_t kMatcherWorkspaceSize = 204800;
inline constexpr int kMatcherMaxMinutiae = 112;
inline constexpr int kMatcherMaxSingular = 3;
// A pass result of 65536 stands for a certain match.
inline constexpr std::uint32_t kCertainMatchResult = 65536;
inline constexpr double kResultToSimilarity = 0.000015258789;
inline constexpr std::uint32_t kReferencePairBound = 143641;  // 379 squared

// Arrangement of the 204800-byte workspace as far as the frame sets it up:
// the reference pair records, then the query pair keys, whose area ends
// where the sixteen sentinel words begin. The pass stages own the rest.
inline constexpr std::size_t kPairRecordSize = 16;
inline constexpr std::size_t kReferencePairsOffset = 0;
inline constexpr std::size_t kReferencePairCapacity = 1399 + 1;  // and the end record
inline constexpr std::size_t kQueryKeysOffset =
    kReferencePairsOffset + kReferencePairCapacity * kPairRecordSize;
inline constexpr std::size_t kQueryKeyCapacity = 112 * 111 / 2;
inline constexpr std::size_t kSentinelOffset = kQueryKeysOffset + kQueryKeyCapacity * 4;
inline constexpr std::size_t kSentinelWords = 16;
inline constexpr std::size_t kPassAreaOffset = kSentinelOffset + kSentinelWords * 4;
static_assert(kPassAreaOffset < kMatcherWorkspaceSize);

// One minutia in the matcher's units: direction in 256ths of a turn.
struct MatcherMinutia {
  std::int32_t y;
  std::int32_t x;
  std::uint32_t direction;
  std::uint8_t mark;
  std::uint8_t kind;
  std::uint8_t neighbourAngle;
  std::uint8_t neighbourCurvature;
};
static_assert(sizeof(MatcherMinutia) == 16);

struct MatcherSingularPoint {
  std::int32_t y;
  std::int32_t x;
  std::uint8_t directions[3];
  std::uint8_t kind;
  std::uint8_t spare[4];
};

struct MatcherTemplate {
  std::int32_t count;
  std::int32_t singularCount;
  std::uint8_t quality;
  std::uint32_t auxiliary[4];
  MatcherMinutia* minutiae;
  MatcherSingularPoint* singular;
  // Left by a loader that leaves the neighbour features to the first
  // scoring of the slot: most alignments are never scored.
  bool neighboursPending;
};

struct PassParameters {
  std::int32_t rotationLimit;         // 256ths of a turn
  std::int32_t translationAgreement;  // pixels
  std::int32_t borderMargin;          // pixels
  const std::uint8_t* distanceWeights;
  std::int32_t distanceWeightCount;
  std::uint32_t referencePairBound;   // squared pixels
  std::int32_t passWindowLow;         // compared after multiplying by 32
  std::int32_t passWindowHigh;
};

struct PairList {
  std::uint8_t* records;
  std::int32_t count;
};

struct MatcherState;

struct MatcherStages {
  // Table builders: called on every comparison, they must build once and be
  // safe to call from several threads at the same time.
  void (*buildToleranceTable)() = nullptr;
  void (*buildReciprocalTable)() = nullptr;
  // Fills a slot from a 512-byte template.
  int (*loadTemplate)(MatcherTemplate& slot, const std::uint8_t* tmpl) = nullptr;
  // Builds slot A's reference pairs with params.referencePairBound.
  int (*buildReferencePairs)(MatcherState& state) = nullptr;
  // One pass (1 or 2); at its end pass 1 calls PassTwoWanted and, when it
  // is, prepares the pass-2 lists and sets passTwoQueryCount.
  std::uint32_t (*pass)(MatcherState& state, int pass) = nullptr;
  // The distance-weight table of the scoring, 128 entries.
  const std::uint8_t* distanceWeights = nullptr;
};

const MatcherStages& BuiltMatcherStages() noexcept;
std::vector<std::string_view> MissingStages(const MatcherStages& stages);

struct MatcherState {
  MatcherTemplate slotA;
  MatcherTemplate slotB;
  std::uint8_t* workspace;
  std::int32_t referenceCount;
  std::uint32_t result;
  PassParameters params;
  PairList referencePairs[2];
  PairList queryPairs[2];
  std::uint32_t* queryKeys;
  std::int32_t bounds[2][4];
  std::int32_t passTwoQueryCount;  // non-zero: pass 2 is to run
  std::int32_t bestRotation;
  // Non-zero when the caller cannot tell any stored result from this one
  // or a larger one (AlgMatch's similarity is 1 from there on): a pass may
  // then stop once it has proven the stored result reaches it.
  std::uint32_t enoughResult;
  std::uint32_t passOneResult;
  const MatcherStages* stages;
  MatcherMinutia minutiaeA[kMatcherMaxMinutiae];
  MatcherMinutia minutiaeB[kMatcherMaxMinutiae];
  MatcherSingularPoint singularA[kMatcherMaxSingular];
  MatcherSingularPoint singularB[kMatcherMaxSingular];
};

void MatcherInit(MatcherState& state, const MatcherStages& stages = BuiltMatcherStages()) noexcept;
// 1 bound, 0 without a workspace.
int MatcherAttachWorkspace(MatcherState& state, std::uint8_t* workspace) noexcept;
int MatcherLoadTemplate(MatcherState& state, MatcherTemplate& slot,
                        const std::uint8_t* tmpl) noexcept;
void PreparePass(MatcherState& state) noexcept;
std::uint32_t MatcherPass(MatcherState& state, int pass) noexcept;
// True when a pass-1 result lies within the pass window (inclusive).
bool PassTwoWanted(const MatcherState& state, std::uint32_t passOneResult) noexcept;
void SwapTemplateSlots(MatcherTemplate& a, MatcherTemplate& b) noexcept;
// Stores the result in state.result and returns it shifted right by 5.
std::uint32_t MatcherRun(MatcherState& state) noexcept;
std::uint32_t MatcherCompare(MatcherState& state, const std::uint8_t* second) noexcept;
void MatcherReset(MatcherState& state) noexcept;

// Raw similarity of one attempt, 0 to just under 1. Returns 1.
int CompareTemplates(const std::uint8_t* first, const std::uint8_t* second, double* raw,
                     std::uint8_t* workspace,
                     const MatcherStages& stages = BuiltMatcherStages()) noexcept;

// One attempt as ScoreTemplates runs it; tests hand in their own.
using AttemptFn = int (*)(void* context, const std::uint8_t* first, const std::uint8_t* second,
                          double* raw, std::uint8_t* workspace);

// The smallest stored result of an attempt from which the two-attempt
// score is 1 whatever the other attempt gives.
std::uint32_t SaturatingResult() noexcept;

// The two-attempt score; the caller's templates are never changed.
int ScoreTemplates(const std::uint8_t* first, const std::uint8_t* second, float* similarity,
                   std::uint8_t* workspace) noexcept;
int ScoreTemplatesWith(const std::uint8_t* first, const std::uint8_t* second, float* similarity,
                       std::uint8_t* workspace, AttemptFn attempt, void* context) noexcept;

// Match levels 1..5 of the fingerprint API: a similarity matches when its
// score (similarity x 100, truncated) reaches the level's threshold.
int MatchLevelThreshold(int level) noexcept;
int MatchScore(float similarity) noexcept;
bool MatchesAtLevel(float similarity, int level) noexcept;

}  // namespace fpalgo
