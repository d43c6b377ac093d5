// Track ids from frame to frame by the overlap of the face boxes.
#include <algorithm>
#include <cstdint>

#include "face_steps.h"

namespace oculen {

QVFACEINFOEX EmptyTrackRecord() {
  QVFACEINFOEX r;
  std::fill_n(reinterpret_cast<int32_t*>(&r), sizeof r / sizeof(int32_t), -1);
  r.trackId = 0;
  r.identified = 0;
  return r;
}

int RingSlot(int32_t trackId) { return ((trackId % kRingCount) + kRingCount) % kRingCount; }

void StartTrack(QVFACEINFOEX& face, int32_t id, int32_t* const* rings) {
  const QVFACEINFOEX empty = EmptyTrackRecord();
  face.trackId = id;
  face.identified = empty.identified;
  face.galleryIndex = empty.galleryIndex;
  face.matchScore = empty.matchScore;
  // Ids come back (after a frame without faces, or from the previous frame's
  // largest), and so do ring slots: the counter back at 0 makes the search
  // overwrite the three rows before it first sums them.
  if (rings) rings[RingSlot(id)][0] = 0;
}

double BoxOverlap(const QVFACEINFOEX& a, const QVFACEINFOEX& b) {
  // 64-bit sums: the previous frame's records come from the caller.
  const int64_t iw = std::min(int64_t(a.x) + a.width, int64_t(b.x) + b.width) - std::max<int64_t>(a.x, b.x);
  const int64_t ih = std::min(int64_t(a.y) + a.height, int64_t(b.y) + b.height) - std::max<int64_t>(a.y, b.y);
  if (iw <= 0 || ih <= 0) return 0;
  const double inter = double(iw) * double(ih);
  const double uni = double(a.width) * a.height + double(b.width) * b.height - inter;
  return uni > 0 ? inter / uni : 0;
}

void AssignTracks(const QVFACEINFOEX* previous, int previousCount, QVFACEINFOEX* current, int currentCount,
                  int32_t* const* rings) {
  int32_t nextId = 0;
  for (int j = 0; j < previousCount; ++j) nextId = std::max(nextId, previous[j].trackId);
  auto newId = [&nextId] { return nextId < INT32_MAX ? ++nextId : nextId; };
  for (int i = 0; i < currentCount; ++i) {
    int best = 0;
    double bestOverlap = 0;
    for (int j = 0; j < previousCount; ++j) {
      double o = BoxOverlap(current[i], previous[j]);
      if (o > bestOverlap) {
        bestOverlap = o;
        best = j;
      }
    }
    QVFACEINFOEX& face = current[i];
    if (bestOverlap == 0) {
      StartTrack(face, newId(), rings);
      continue;
    }
    // The id grows once for each face that overlaps j more; only the last
    // one is given, so only its ring starts over.
    int displacedBy = 0;
    for (int k = 0; k < currentCount; ++k)
      if (k != i && BoxOverlap(current[k], previous[best]) > bestOverlap) ++displacedBy;
    if (displacedBy > 0) {
      int32_t id = nextId;
      for (int n = 0; n < displacedBy; ++n) id = newId();
      StartTrack(face, id, rings);
    } else {
      const QVFACEINFOEX& from = previous[best];
      face.trackId = from.trackId;
      face.identified = from.identified;
      face.galleryIndex = from.galleryIndex;
      face.matchScore = from.matchScore;
      face.carried = from.carried;
    }
  }
}

}  // namespace oculen
