// Arrangement of the pass stages' part of the matcher workspace.
#pragma once

#include "fpalgo/matcher_stages.h"

namespace fpalgo {

// Cells of the assignment: per reference minutia a chain of (query minutia,
// accumulated weight), in the order the cells were added.
struct AssignmentArea {
  struct Cell {
    std::int32_t weight;
    std::int16_t next;
    std::uint8_t query;
    std::uint8_t spare;
  };
  std::int16_t head[kMatcherMaxMinutiae];
  std::int16_t tail[kMatcherMaxMinutiae];
  Cell cells[2 * kPairCapacity];
};

// Fine cells are 8 x 8 pixels, coarse ones 16 x 16, over 0..511 with a
// margin wide enough for every stamp of a point inside 0..511.
inline constexpr int kFineMargin = 7;
inline constexpr int kFineSide = 64 + 2 * kFineMargin;
inline constexpr int kCoarseMargin = 5;
inline constexpr int kCoarseSide = 32 + 2 * kCoarseMargin;

struct ListEntry {
  std::int32_t y;
  std::int32_t x;
  std::uint8_t direction;
  std::uint8_t curvature;
  std::uint8_t inside;    // query: inside the reference's widened bounds
  std::uint8_t partner;   // reference: partner's index in the query list
  std::int32_t weight;    // partner weight g
  std::int32_t index;     // index in the template's minutia array
};

struct BoxEntry {
  std::int32_t y;
  std::int32_t x;
  std::uint8_t direction;
  std::uint8_t index;  // in the template's minutia array
};

// The same entries by column, for scans eight at a time; a scan may read a
// vector past the last entry.
struct BoxColumns {
  std::int32_t y[kMatcherMaxMinutiae + 8];
  std::int32_t x[kMatcherMaxMinutiae + 8];
  std::int32_t index[kMatcherMaxMinutiae + 8];
  bool small;  // every coordinate within +-2^30, so that differences fit 32 bits
};

struct ScoreArea {
  // Support less missing votes: at most 115 stamps of 112 and 224 of 84,
  // so a cell fits 16 bits and a vector holds eight.
  std::int16_t support[kFineSide * kFineSide];
  // Only a coarse cell's sign is read: its votes saturate. Room after the
  // last row for the padding of a stamp's.
  std::int16_t coarse[kCoarseSide * kCoarseSide + 8];
  ListEntry queryList[kMatcherMaxMinutiae];
  ListEntry refList[kMatcherMaxMinutiae];
  int queryRows[kMatcherMaxMinutiae][2];
  int refRows[kMatcherMaxMinutiae][2];
  BoxEntry queryBox[kMatcherMaxMinutiae];
  BoxEntry refBox[kMatcherMaxMinutiae];
  BoxColumns queryColumns;
  BoxColumns refColumns;
  // The reference's hull and the points it was built from: any later
  // scoring of the same points (the other alignments of a pass, a later
  // pass or match) finds it ready.
  std::int32_t refHull[kMatcherMaxMinutiae][2];
  int refHullCount;
  int refHullPoints[kMatcherMaxMinutiae][2];
  int refHullPointCount;
};

// What the pair search tests of each reference record, one array each, so
// that a block of records is tested at once; padded by the widest block so
// the last one may be read whole, with lengths beyond any query's reach.
inline constexpr int kRecordColumnPad = 32;

// Read unaligned: the workspace may have no more than 16-byte alignment.
struct RecordColumns {
  std::int32_t d[kPairCapacity + kRecordColumnPad];
  std::uint8_t alphaPlus12[kPairCapacity + kRecordColumnPad];
  std::uint8_t betaMinus116[kPairCapacity + kRecordColumnPad];
  std::uint8_t markI[kPairCapacity + kRecordColumnPad];
  std::uint8_t markJ[kPairCapacity + kRecordColumnPad];
};

// The columns of a reference list kept from one search of it to the next:
// its first `count` records, padding after them.
struct ReferenceColumns {
  int count;
  RecordColumns columns;
};

struct PassArea {
  MinutiaPair queryPairs[kPairCapacity + 1];  // slot B's records
  PairMatch matches[kPairCapacity + 1];
  // Matches agreeing with the rotation under test, writable 16 past the
  // last; each match's turn, read with the pass's first list for the others.
  std::uint16_t agreeing[kPairCapacity + 16];
  std::uint8_t turns[kPairCapacity + 16];
  std::int32_t rotationHistogram[256];
  std::int32_t smoothed[256];
  // The offset histograms with the room around them that
  // FindTranslationPeaksInRoom reads: bin 0 at kTranslationRoom. A pass
  // clears them at its start and keeps them clear between votes.
  std::int32_t offsetX[kTranslationRoom + 1024 + kTranslationRoom];
  std::int32_t offsetY[kTranslationRoom + 1024 + kTranslationRoom];
  PassLists lists[2];
  Bounds bounds[2];  // template A, template B
  int keyCount;      // u: slot B's keys within the query bound
  int keptCount;     // h: slot B's keys kept for pass 1
  int bestRotation;
  MatcherMinutia turned[kMatcherMaxMinutiae];
  MatcherSingularPoint turnedSingular[kMatcherMaxSingular];
  AssignedPair assigned[kMatcherMaxMinutiae];
  AssignmentArea assignment;
  ScoreArea score;
  // Template A's reference list's, for pass 1.
  ReferenceColumns referenceColumns;
};
static_assert(kPassAreaOffset % alignof(PassArea) == 0);
static_assert(kPassAreaOffset + sizeof(PassArea) <= kMatcherWorkspaceSize);

inline MinutiaPair* ReferencePairsOf(std::uint8_t* workspace) {
  return reinterpret_cast<MinutiaPair*>(workspace + kReferencePairsOffset);
}
inline std::uint32_t* QueryKeysOf(std::uint8_t* workspace) {
  return reinterpret_cast<std::uint32_t*>(workspace + kQueryKeysOffset);
}

}  // namespace fpalgo
