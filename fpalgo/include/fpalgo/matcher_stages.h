// The matcher's stages: numeric tables and template loading, pair lists and
// pair correspondences, the alignment search of a pass, the support and fit
// of an alignment, and its scoring. The frame in match.h drives them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "fpalgo/match.h"

namespace fpalgo {

// ---- Numeric tables -------------------------------------------------------

struct MatcherTables {
  std::array<std::uint8_t, 512> degreeToAngle;
  std::array<std::int16_t, 256> sine;
  std::array<std::array<std::uint8_t, 64>, 64> atan;  // [row dy][column dx]
  std::array<std::uint8_t, 1226> ceilSqrt;
  std::array<std::array<std::int8_t, 2>, 256> directionVector;  // x part, y part
  std::array<std::uint32_t, 2049> reciprocal;                   // entry 0 unused
  std::array<std::uint16_t, 380> toleranceLower;
  std::array<std::uint16_t, 380> toleranceUpper;
};

// Built once per process, before first use, under the once-only guard of a
// function-local static.
const MatcherTables& Tables() noexcept;
void BuildReciprocalTable() noexcept;
void BuildToleranceTable() noexcept;

// Literal weight tables.
extern const std::uint8_t kAngleAgreementWeight[25];
extern const std::uint8_t kTranslationVoteWeight[13];  // agreement weights 8..20
extern const std::uint8_t kNeighbourDistanceWeight[128];
extern const std::uint8_t kNearestAngleWeight[15];
extern const std::array<std::uint8_t, 400> kSupportAngleWeight;
extern const std::uint8_t kLengthDifferenceWeight[129];
extern const std::int16_t kPairLengthPrior[380];

std::uint8_t Atan2Byte(std::int32_t dx, std::int32_t dy) noexcept;
// The same for |dx| and |dy| below 64. The quadrant by arithmetic, not
// branches: bearings between points follow no pattern. a[|dy|][|dx|] is
// added (dx <= 0, dy >= 0 and dx > 0, dy < 0) or subtracted, from 128 when
// dx > 0, else from 0.
inline std::uint8_t NearAtan2Byte(const MatcherTables& t, std::int32_t dx, std::int32_t dy) noexcept {
  const int e = t.atan[static_cast<std::size_t>(dy < 0 ? -dy : dy)][static_cast<std::size_t>(dx < 0 ? -dx : dx)];
  const int negate = -static_cast<int>((dx > 0) != (dy < 0));  // all ones or zero
  const int v = (dx > 0 ? 128 : 0) + ((e ^ negate) - negate);
  return static_cast<std::uint8_t>(v & 0xFF);
}
// The same with the tables at hand, for inner loops.
inline std::uint8_t Atan2Byte(const MatcherTables& t, std::int32_t dx, std::int32_t dy) noexcept {
  while (dx >= 64 || dx <= -64 || dy >= 64 || dy <= -64) {
    dx >>= 1;  // arithmetic shift
    dy >>= 1;
  }
  return NearAtan2Byte(t, dx, dy);
}
std::uint32_t IntSqrt(std::uint32_t v) noexcept;
// Signed difference of two angles in 256ths, -128..127.
inline int AngleDiff(int a, int b) noexcept { return static_cast<std::int8_t>((a - b) & 0xFF); }

void SortItems(std::uint32_t* keys, std::size_t count) noexcept;
std::size_t PartitionKeys(std::uint32_t* keys, std::size_t count, std::uint32_t bound) noexcept;
// The same a key at a time whatever the processor; PartitionKeys takes
// eight where it can, and must part exactly as this does.
std::size_t PartitionKeysNarrow(std::uint32_t* keys, std::size_t count, std::uint32_t bound) noexcept;
// Sorts pair keys (length x 16384 + i x 128 + j, length below 2^18) whose
// equal lengths already come in pair order, as ListMinutiaPairs makes them
// and as stable partitions and sorted runs of them keep them: the same
// result as SortItems.
void SortPairKeys(std::uint32_t* keys, std::size_t count) noexcept;
void TranslateMinutiae(MatcherMinutia* m, int count, int dx, int dy) noexcept;
// Turns about the origin; the centre (cy, cx) comes back as the offset that
// makes the turn one about the old centre.
void RotateMinutiae(MatcherMinutia* out, const MatcherMinutia* in, int count, int& cy, int& cx,
                    int theta) noexcept;
// The same a minutia at a time whatever the processor; RotateMinutiae
// turns two at once where it can, and must turn exactly so.
void RotateMinutiaeNarrow(MatcherMinutia* out, const MatcherMinutia* in, int count, int& cy, int& cx,
                          int theta) noexcept;
void RotateSingularPoints(MatcherSingularPoint* out, const MatcherSingularPoint* in, int count,
                          int theta) noexcept;

// ---- Loading ----------------------------------------------------------------

int LoadMatcherTemplate(MatcherTemplate& slot, const std::uint8_t* tmpl) noexcept;
// The same with the neighbour features left pending, for the passes, which
// work them out before the first scoring of the slot.
int LoadMatcherTemplateDeferred(MatcherTemplate& slot, const std::uint8_t* tmpl) noexcept;
// Works out the pending neighbour features of the slot's first `count`
// minutiae; true when it did.
bool SettleNeighbourFeature(MatcherTemplate& slot, int count) noexcept;
// The minutiae sorted by row, as LoadMatcherTemplate leaves them.
void ComputeNeighbourFeature(MatcherMinutia* first, MatcherMinutia* end) noexcept;

// ---- Pairs ------------------------------------------------------------------

inline constexpr int kPairCapacity = 1399;
inline constexpr int kPairWindow = 350;
inline constexpr std::uint32_t kQueryPairBound = 72900;  // 270 squared
inline constexpr std::uint32_t kEndRecord = 0xFFFFFFFFu;

struct MinutiaPair {
  std::uint32_t d;  // squared length; kEndRecord ends a list
  std::uint16_t n;  // ceil(sqrt(d)), at least 2
  std::uint8_t spare[2];
  std::uint8_t alphaPlus12;
  std::uint8_t markI;
  std::uint8_t markJ;
  std::uint8_t spare2;
  std::uint8_t i;
  std::uint8_t j;
  std::uint8_t betaMinus116;
  std::uint8_t phi;
};
static_assert(sizeof(MinutiaPair) == 16);

struct PairMatch {
  std::uint8_t query1;      // query minutia facing the reference pair's i
  std::uint8_t query2;      // ... and its j
  std::uint8_t wAlpha;
  std::uint8_t queryAngle;  // phi, or phi + 128 for a reversed match
  std::uint8_t refI;
  std::uint8_t refJ;
  std::uint8_t refBetaMinus116;
  std::uint8_t refPhi;
  std::uint8_t wBeta;
  std::uint8_t agrees;      // 1 when the rotation under test agrees
  std::uint8_t support;     // weight of TranslationSupport
  std::uint8_t reversed;
  std::uint16_t refPos;
  std::uint16_t queryPos;
};
static_assert(sizeof(PairMatch) == 16);

struct ReferenceColumns;

// What a pass knows of its lists.
struct PassLists {
  MinutiaPair* reference;
  int referenceCount;
  MinutiaPair* query;
  int queryCount;
  std::uint32_t queryBound;
  int referenceNormaliser;
  int queryNormaliser;
  int supportWindow;
  // Where the search keeps the reference records' columns between
  // searches of the same list; none when null.
  ReferenceColumns* columns;
};

struct Bounds {
  int minX, maxX, minY, maxY;
};

int ListMinutiaPairs(std::uint32_t* keys, const MatcherMinutia* m, int count,
                     std::uint32_t bound) noexcept;
// The same four pairs a step whatever the processor; ListMinutiaPairs takes
// eight where it can, and must list exactly what this lists.
int ListMinutiaPairsNarrow(std::uint32_t* keys, const MatcherMinutia* m, int count,
                           std::uint32_t bound) noexcept;
void ExpandPairKeys(MinutiaPair* out, const std::uint32_t* keys, int first, int end) noexcept;
// The same four keys a step whatever the processor; ExpandPairKeys takes
// eight where it can, and must write exactly what this writes.
void ExpandPairKeysNarrow(MinutiaPair* out, const std::uint32_t* keys, int first, int end) noexcept;
int ComputePairAngles(MinutiaPair* records, const MatcherMinutia* m, std::uint32_t bound) noexcept;
Bounds TemplateBounds(const MatcherMinutia* m, int count) noexcept;
int BuildReferencePairs(MatcherState& state) noexcept;
// Pass 1's query list of slot B; false when the pass ends with 0.
bool BuildQueryPairs(MatcherState& state) noexcept;
// Prepares pass 2 at the end of pass 1; sets state.passTwoQueryCount.
void PreparePassTwo(MatcherState& state) noexcept;
int FindPairMatches(const PassLists& lists, const MatcherMinutia* query, PairMatch* out,
                    std::int32_t* rotationHistogram) noexcept;
// The same on 16 records a step whatever the processor; FindPairMatches
// takes 32 where it can, and must find exactly what this finds.
int FindPairMatchesNarrow(const PassLists& lists, const MatcherMinutia* query, PairMatch* out,
                          std::int32_t* rotationHistogram) noexcept;

// ---- Alignment search ---------------------------------------------------------

inline constexpr int kRotationLimit = 43;
// Least translation support, and least pair support D, of an alignment that
// is fitted and scored.
inline constexpr int kLeastSupport = 192;

struct RotationCandidates {
  int count;
  int angle[8];
  int value[8];
};

struct SingularPair {
  int ref;
  int query;
};

// S[i] = the bins i - 5 .. i + 5, circularly.
void SmoothRotationHistogram(const std::int32_t* rotationHistogram, std::int32_t* smoothed) noexcept;
int FindRotationCandidates(const std::int32_t* rotationHistogram, std::int32_t* smoothed,
                           const MatcherTemplate& reference, const MatcherTemplate& query,
                           RotationCandidates& out) noexcept;
// The same a bin or four at a time whatever the processor;
// FindRotationCandidates takes eight where it can, and must find exactly
// what this finds.
int FindRotationCandidatesNarrow(const std::int32_t* rotationHistogram, std::int32_t* smoothed,
                                 const MatcherTemplate& reference, const MatcherTemplate& query,
                                 RotationCandidates& out) noexcept;
int SingularRotationFallback(std::int32_t* smoothed, const MatcherTemplate& reference,
                             const MatcherTemplate& query, int* score) noexcept;
int CentroidOffset(const std::int32_t* s, int size, int p, int t) noexcept;
// 0, 1 or 2 peaks; with two the second is written first.
int FindTranslationPeaks(const std::int32_t* histogram, int peaks[2]) noexcept;
// The same when every bin outside from .. to is known to be 0.
int FindTranslationPeaks(const std::int32_t* histogram, int peaks[2], int from, int to) noexcept;
// The same on bins with room around them, read without bounds tests:
// bins[-kTranslationRoom .. 1023 + kTranslationRoom] readable and 0
// outside from .. to, which lies within 10 .. 1013, every bin below 2^21.
inline constexpr int kTranslationRoom = 48;
int FindTranslationPeaksInRoom(const std::int32_t* bins, int peaks[2], int from, int to) noexcept;
// The same with sums of four bins a step whatever the processor;
// FindTranslationPeaksInRoom takes eight where it can, and must find
// exactly what this finds.
int FindTranslationPeaksInRoomNarrow(const std::int32_t* bins, int peaks[2], int from, int to) noexcept;
int VoteTranslations(const MatcherMinutia* turned, const MatcherMinutia* reference,
                     const MatcherSingularPoint* turnedSingular,
                     const MatcherSingularPoint* refSingular, const SingularPair* singularPairs,
                     int singularPairCount, PairMatch* matches, int matchCount, int cy, int cx,
                     int theta, std::int32_t* offsetX, std::int32_t* offsetY,
                     int candidates[4][2]) noexcept;
// The matches agreeing with theta (within 9 of it) as VoteTranslations
// lists them, their marks untouched: the pass's support and assignment read
// the list only.
int ListAgreeingMatches(const PairMatch* matches, int matchCount, int theta,
                        std::uint16_t* agreeing) noexcept;
// The same, each match's turn (refPhi - queryAngle, a byte) written to
// turns[0 .. matchCount - 1] too.
int ListAgreeingMatches(const PairMatch* matches, int matchCount, int theta, std::uint16_t* agreeing,
                        std::uint8_t* turns) noexcept;
// The same four matches a step whatever the processor; the one above
// takes eight where it can, and must list and write exactly what this does.
int ListAgreeingMatchesNarrow(const PairMatch* matches, int matchCount, int theta, std::uint16_t* agreeing,
                              std::uint8_t* turns) noexcept;
// The same from the turns; turns readable, and agreeing writable, to 16
// past matchCount.
int ListAgreeingTurns(const std::uint8_t* turns, int matchCount, int theta, std::uint16_t* agreeing) noexcept;
int PairSingularPoints(SingularPair* out, int queryCount, int referenceCount) noexcept;
int SingularScore(const SingularPair* pairs, int count, const MatcherSingularPoint* query,
                  const MatcherSingularPoint* reference) noexcept;
std::uint32_t RunMatcherPass(MatcherState& state, int pass) noexcept;

// ---- Support, assignment, fit ---------------------------------------------------

int TranslationSupport(const MatcherMinutia* reference, const MatcherMinutia* query,
                       const PassLists& lists, PairMatch* matches, int matchCount) noexcept;
// The same over only the agreeing matches, listed in increasing order.
int TranslationSupport(const MatcherMinutia* reference, const MatcherMinutia* query,
                       const PassLists& lists, PairMatch* matches, const std::uint16_t* agreeing,
                       int agreeingCount) noexcept;
// The same with the weights of matches already weighed in this pass kept in
// `known` (by match, -1 for none yet; cleared when the matches are made). A
// close match's weight depends on its pair records and on the difference of
// its two ends' direction differences only, which neither a turn of all
// query directions by one angle nor a move changes.
int TranslationSupport(const MatcherMinutia* reference, const MatcherMinutia* query,
                       const PassLists& lists, PairMatch* matches, const std::uint16_t* agreeing,
                       int agreeingCount, std::int16_t* known) noexcept;

// An agreeing match's two ends, reference less turned query in position,
// before the turned query is moved: a move shifts both by the same.
struct TurnedEnds {
  std::int32_t y1, x1, y2, x2;
};
// TranslationSupport of the turned query moved by (dy, dx), from the ends
// of the agreeing matches whose ends already agree in direction (ends[e]
// of match endMatch[e], e below endCount, in list order, readable to the
// next multiple of eight). Weights are kept in `known` as there, and not
// written to the matches; the close ends' positions e, in order, go to
// `close` (room for endCount + 8).
int MovedSupport(const MatcherMinutia* reference, const MatcherMinutia* query, const PassLists& lists,
                 const PairMatch* matches, const TurnedEnds* ends, const std::uint16_t* endMatch, int endCount,
                 int dy, int dx, std::int16_t* known, std::uint16_t* close, int* closeCount) noexcept;
// The same four ends a step whatever the processor; MovedSupport takes
// eight where it can, and must find exactly what this finds.
int MovedSupportNarrow(const MatcherMinutia* reference, const MatcherMinutia* query, const PassLists& lists,
                       const PairMatch* matches, const TurnedEnds* ends, const std::uint16_t* endMatch,
                       int endCount, int dy, int dx, std::int16_t* known, std::uint16_t* close,
                       int* closeCount) noexcept;

struct AssignedPair {
  std::uint8_t query;
  std::uint8_t ref;
  std::uint32_t score;
};

struct AssignmentArea;  // chains of the assignment, inside the workspace

int AssignPairMatches(int* partial, int* assignedCount, AssignedPair* assigned,
                      AssignmentArea& area, int referenceCount, int queryCount,
                      int supportWindow, const PairMatch* matches, int matchCount) noexcept;
int AssignPairMatches(int* partial, int* assignedCount, AssignedPair* assigned,
                      AssignmentArea& area, int referenceCount, int queryCount,
                      int supportWindow, const PairMatch* matches, const std::uint16_t* agreeing,
                      int agreeingCount) noexcept;
// The same over the listed matches only, each of them agreeing and with
// support, in list order: the others would add nothing.
int AssignSupportedMatches(int* partial, int* assignedCount, AssignedPair* assigned, AssignmentArea& area,
                           int referenceCount, int queryCount, int supportWindow, const PairMatch* matches,
                           const std::uint16_t* supported, int supportedCount) noexcept;
int FitAffineAlignment(MatcherMinutia* query, int queryCount, const MatcherMinutia* reference,
                       MatcherSingularPoint* querySingular, int querySingularCount,
                       const AssignedPair* pairs, int pairCount) noexcept;

// ---- Scoring ------------------------------------------------------------------------

struct ScoreArea;  // grids of the scoring, inside the workspace

struct ScoreInput {
  const MatcherMinutia* query;
  int queryCount;
  const MatcherMinutia* reference;
  int referenceCount;
  const MatcherSingularPoint* querySingular;
  int querySingularCount;
  const MatcherSingularPoint* refSingular;
  int refSingularCount;
  int qualityA;
  int qualityB;
  int support;  // D of the search
  int theta;
  int correction;
  // When not negative: a score that the caller will not take unless it is
  // larger. Once the score is proven to be at most this, the scoring stops
  // and returns it instead.
  std::int64_t floor = -1;
  // Whether the caller must also learn if a stopped score is above 0.
  bool positiveMatters = false;
};

// The parts of a score, for tests and tools.
struct ScoreParts {
  int listed = 0;
  int g = 0, h = 0;
  int dpen = 0;
  int ssing = 0, sIn = 0, simb = 0, f = 0;
  int r = 0, a = 0, jc = 0;
  int score = 0;
  // What the score can at most be, known once the partners are found.
  std::int64_t bound = 0;
};

int ScoreCorrespondences(const ScoreInput& in, ScoreArea& area, ScoreParts* parts) noexcept;
// The same with stamps of 8 cells a step whatever the processor;
// ScoreCorrespondences takes 16 where it can, and must score exactly so.
int ScoreCorrespondencesNarrow(const ScoreInput& in, ScoreArea& area, ScoreParts* parts) noexcept;
// Inside or on the convex hull of the points (x, y pairs).
int InsideHull(const int (*points)[2], int count, int x, int y) noexcept;

// ---- Workspace --------------------------------------------------------------------------

// The pass stages' part of the 204800-byte workspace.
struct PassArea;
PassArea& PassAreaOf(std::uint8_t* workspace) noexcept;

}  // namespace fpalgo
