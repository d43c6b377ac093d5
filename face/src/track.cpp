// Track ids from frame to frame by the overlap of the face boxes.
#include <algorithm>
#include <bitset>
#include <cstdint>
#include <cstring>
#include <vector>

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
                  int32_t* const* rings, const NotTheTracksFace& notTheFace) {
  currentCount = std::clamp(currentCount, 0, QV_MAX_FACES);
  previousCount = std::clamp(previousCount, 0, QV_MAX_FACES);
  // Overlap of current face i with previous face j, 0 where i is plainly not
  // j's face.
  std::vector<double> overlap(size_t(currentCount) * size_t(previousCount));
  auto overlapOf = [&](int i, int j) -> double& { return overlap[size_t(i) * size_t(previousCount) + size_t(j)]; };
  for (int i = 0; i < currentCount; ++i)
    for (int j = 0; j < previousCount; ++j) {
      double o = BoxOverlap(current[i], previous[j]);
      overlapOf(i, j) = o > 0 && notTheFace && notTheFace(i, j) ? 0 : o;
    }
  // First the faces that carry a previous track on: `from` the previous face,
  // or -1 for a new track and `grows` how far the id moves for it.
  int from[QV_MAX_FACES];
  int grows[QV_MAX_FACES];
  std::bitset<kRingCount> held;  // ring slots of the frame's tracks
  for (int i = 0; i < currentCount; ++i) {
    int best = 0;
    double bestOverlap = 0;
    for (int j = 0; j < previousCount; ++j) {
      double o = overlapOf(i, j);
      if (o > bestOverlap) {
        bestOverlap = o;
        best = j;
      }
    }
    from[i] = -1;
    grows[i] = 1;
    if (bestOverlap == 0) continue;
    // Once for each face that overlaps j more.
    grows[i] = 0;
    for (int k = 0; k < currentCount; ++k)
      if (k != i && overlapOf(k, best) > bestOverlap) ++grows[i];
    if (grows[i] == 0) {
      from[i] = best;
      held.set(size_t(RingSlot(previous[best].trackId)));
    }
  }
  int32_t nextId = 0;
  for (int j = 0; j < previousCount; ++j) nextId = std::max(nextId, previous[j].trackId);
  // Past the largest id the ids start again at 0, so new tracks stay apart.
  auto step = [&nextId] { nextId = nextId < INT32_MAX ? nextId + 1 : 0; };
  for (int i = 0; i < currentCount; ++i) {
    QVFACEINFOEX& face = current[i];
    if (from[i] < 0) {
      for (int n = 0; n < grows[i]; ++n) step();
      // A new track gets a ring that no other track of the frame searches
      // in: at most 99 of the 100 are held, so one is always free.
      while (held.test(size_t(RingSlot(nextId)))) step();
      held.set(size_t(RingSlot(nextId)));
      StartTrack(face, nextId, rings);
      continue;
    }
    const QVFACEINFOEX& previousFace = previous[from[i]];
    face.trackId = previousFace.trackId;
    face.identified = previousFace.identified;
    face.galleryIndex = previousFace.galleryIndex;
    face.matchScore = previousFace.matchScore;
    face.carried = previousFace.carried;
  }
}

// Past the search's values: the track's id, 1 once a feature was kept, the
// 520 feature bytes.
namespace {
constexpr size_t kTrackValues = 2 + kFeatureSize / sizeof(int32_t);
static_assert(kFeatureSize % sizeof(int32_t) == 0);
size_t SearchValues(int galleryMax) { return (size_t(galleryMax < 0 ? 0 : galleryMax) + 1) * 3; }
}  // namespace

size_t RingValues(int galleryMax) { return SearchValues(galleryMax) + kTrackValues; }

void KeepTrackFeature(int32_t* ring, int galleryMax, int32_t trackId, const uint8_t* feature) {
  int32_t* track = ring + SearchValues(galleryMax);
  track[0] = trackId;
  track[1] = 1;
  std::memcpy(track + 2, feature, kFeatureSize);
}

bool TrackFeature(const int32_t* ring, int galleryMax, int32_t trackId, uint8_t* feature) {
  const int32_t* track = ring + SearchValues(galleryMax);
  if (track[1] != 1 || track[0] != trackId) return false;
  std::memcpy(feature, track + 2, kFeatureSize);
  return true;
}

}  // namespace oculen
