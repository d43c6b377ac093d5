// The face engine object: its life cycle, the feature matchers and the
// gallery search. Every method keeps exceptions inside the library.
#include <cstring>
#include <exception>
#include <new>

#include "face_steps.h"
#include "feature.h"
#include "model_file.h"
#include "networks.h"
#include "version.h"
#include "oculen.h"

using namespace oculen;

namespace {

// Owns the engine's networks and its search rings. qvInitAlg loads the models one after another,
// stops at the first failure and then allocates the rings; on failure it frees whatever was built
// and returns that step's code. Both searches share one routine, which collects a track's scores
// over several calls in the ring its id selects, so they need a successful qvInitAlg first. The
// matchers pass their arguments straight on.
constexpr char kVersion[] = "Pellorin_FaceAPI_V5.3.1.20200304";
// 32 characters and the terminating zero; WriteAlgVersion copies all 33 bytes, so the caller's
// buffer must hold them.
static_assert(sizeof kVersion == 33);

// Frees nothing. qvFreeAlg deletes first and clears afterwards, so calling it again meets only
// null pointers.
void ClearFields(Oculen& e) {
  e.detector = nullptr;
  e.qualityNet = nullptr;
  e.recognitionNet = nullptr;
  e.livenessNets = nullptr;
  e.maskNet = nullptr;
  e.landmarkNet = nullptr;
  e.maskRecognitionNet = nullptr;
  e.currentCount = 0;
  e.previousCount = 0;
  e.searchRings = nullptr;
}

// Builds one field; memory running out counts against the field's model.
template <typename Net, typename LoadFn>
int Load(Net*& field, ModelId id, LoadFn load) {
  try {
    auto* net = new Net();
    int r = load(*net);
    if (r != 0) {
      delete net;
      return r;
    }
    // Set only after a successful load, so a field is either null or a complete network.
    field = net;
    return 0;
  } catch (const std::exception&) {
    return Model(id).failureCode;
  }
}

// Search of a track's face over the gallery, deciding over up to five frames.
int Search(Oculen& e, FeatureKind kind, const uint8_t* gallery, int galleryCount, const int* featuresPerPerson,
           int personCount, int threshold, const uint8_t* probe, QVFACEINFOEX* face) {
  // A ring row holds galleryMax scores, one per person, so a larger personCount would write past
  // it.
  if (galleryCount > e.galleryMax || personCount > e.galleryMax) return QV_SEARCH_GALLERY_TOO_LARGE;
  if (!face || !probe || !e.searchRings) return QV_SEARCH_NOT_FOUND;
  // A track already identified keeps its earlier result and does not advance its ring.
  if (face->identified == 1) return 0;
  int32_t* ring = e.searchRings[RingSlot(face->trackId)];
  const int c = ++ring[0];
  // Value 0 of the ring counts frames and the score rows start at 3. Frames 1, 2, 3 fill rows 0,
  // 1, 2; frame 4 overwrites row 0 and frame 5 row 1, so the rows hold the latest three frames.
  int32_t* row = ring + 3 + ((c - 1) % 3) * e.galleryMax;
  if (personCount < 0) personCount = 0;
  if (galleryCount < 0 || !gallery) galleryCount = 0;

  // The probe is checked once; each gallery record at its match.
  const bool probeValid = FeatureValid(kind, probe);
  float bestScore = 0;
  int best = 0;
  int next = 0;  // first gallery record of person p
  for (int p = 0; p < personCount; ++p) {
    int own = featuresPerPerson && featuresPerPerson[p] > 0 ? featuresPerPerson[p] : 0;
    float m = 0;
    // Records past the gallery's count are never read, whatever the
    // per-person counts claim.
    for (int k = 0; k < own && next + k < galleryCount; ++k) {
      float s = 0;
      const uint8_t* record = gallery + size_t(next + k) * kFeatureSize;
      // A person's score is the best of their records. Starting from 0, negative similarities and
      // invalid records both count as 0.
      if (probeValid && FeatureValid(kind, record) && CosineScore(record, probe, &s) && s > m) m = s;
    }
    // Compared by subtraction because next + own could overflow with a huge per-person count.
    next = own > galleryCount - next ? galleryCount : next + own;
    // Kept as whole hundredths, cut off: 0.756 becomes 75.
    row[p] = static_cast<int32_t>(m * 100);
    if (m > bestScore) {
      bestScore = m;
      best = p;
    }
  }
  auto resetCounters = [&e] {
    // Clears the counters of all the tracks, not just this one, so a decision restarts every
    // cycle. The old scores stay, but the c < 3 test below holds back the sums until three new
    // frames have come.
    for (int i = 0; i < kRingCount; ++i) e.searchRings[i][0] = 0;
  };
  // One strong frame decides at once, whatever the caller's threshold.
  if (bestScore >= 0.8) {
    face->galleryIndex = best;
    face->identified = 1;
    face->matchScore = static_cast<int32_t>(bestScore * 100);
    resetCounters();
    return 0;
  }
  if (c < 3) return QV_SEARCH_UNDECIDED;
  int64_t bestSum = 0;
  int bestPerson = 0;
  for (int p = 0; p < personCount; ++p) {
    int64_t sum = 0;
    for (int k = 0; k < 3; ++k) sum += ring[3 + k * e.galleryMax + p];
    if (sum > bestSum) {
      bestSum = sum;
      bestPerson = p;
    }
  }
  // Compares the sum with three times the threshold, avoiding a rounded average: with threshold
  // 76, scores 80, 75 and 73 sum to 228 and just pass.
  if (bestSum >= int64_t(threshold) * 3) {
    face->galleryIndex = bestPerson;
    face->identified = 1;
    face->matchScore = static_cast<int32_t>(bestSum / 3);
    resetCounters();
    return 0;
  }
  // Frames 3 and 4 may still stay undecided; the fifth ends the cycle. Only the score is written
  // then, so galleryIndex and identified keep their values.
  if (c >= 5) {
    face->matchScore = static_cast<int32_t>(bestSum / 3);
    resetCounters();
    return QV_SEARCH_NOT_FOUND;
  }
  return QV_SEARCH_UNDECIDED;
}

}  // namespace

int Oculen::qvInitAlg(const char* modelFolder, int galleryMaxValue) {
  galleryMax = galleryMaxValue;
  ClearFields(*this);
  ModelKey key;
  key.Read(modelFolder);  // a missing key fails the first model, not the call
  const char* folder = modelFolder;
  // id is captured by value because the outer lambda's parameter is gone when the inner one runs.
  auto network = [&](ModelId id) { return [&, id](Network& n) { return LoadNetwork(id, folder, key, n); }; };
  int r = Load(detector, ModelId::FaceDetect, [&](FaceDetector& d) { return LoadFaceDetector(folder, key, d); });
  if (r == 0) r = Load(qualityNet, ModelId::FaceQuality, network(ModelId::FaceQuality));
  if (r == 0) r = Load(recognitionNet, ModelId::FaceRecog, network(ModelId::FaceRecog));
  if (r == 0)
    r = Load(livenessNets, ModelId::LivenessDetect, [&](LivenessNets& n) { return LoadLivenessNets(folder, key, n); });
  if (r == 0) r = Load(maskNet, ModelId::FaceMaskDetect, network(ModelId::FaceMaskDetect));
  if (r == 0) r = Load(landmarkNet, ModelId::FaceMaskAlign, network(ModelId::FaceMaskAlign));
  if (r == 0) r = Load(maskRecognitionNet, ModelId::FaceMaskRecog, network(ModelId::FaceMaskRecog));
  if (r == 0) {
    try {
      const size_t ringSize = RingValues(galleryMax);
      // The table starts zeroed, so if a later ring can't be allocated, qvFreeAlg finds null in
      // the unfilled slots.
      searchRings = new int32_t*[kRingCount]();
      for (int i = 0; i < kRingCount; ++i) searchRings[i] = new int32_t[ringSize]();
    } catch (const std::bad_alloc&) {
      r = QV_FACE_STEP_FAILED;
    }
  }
  if (r != 0) {
    qvFreeAlg();
    return r;
  }
  return 0;
}

int Oculen::qvFreeAlg() {
  // Deleting null does nothing, so this also serves an engine whose loading stopped halfway.
  delete detector;
  delete qualityNet;
  delete recognitionNet;
  delete livenessNets;
  delete maskNet;
  delete landmarkNet;
  delete maskRecognitionNet;
  if (searchRings) {
    for (int i = 0; i < kRingCount; ++i) delete[] searchRings[i];
    delete[] searchRings;
  }
  ClearFields(*this);
  return 0;
}

int oculen::WriteAlgVersion(char* text) {
  if (text) std::memcpy(text, kVersion, sizeof kVersion);
  return 0;
}

int Oculen::qvGetAlgVersion(char* text) { return WriteAlgVersion(text); }

// Gives 0 until the normal recognition network is loaded.
int Oculen::qvGetFeatureSize() { return recognitionNet ? int(kFeatureSize) : 0; }

int Oculen::qvMatchFeature(const uint8_t* feature1, const uint8_t* feature2, float* score) {
  return MatchFeatures(FeatureKind::Normal, feature1, feature2, score);
}

int Oculen::qvMaskMatchFeature(const uint8_t* feature1, const uint8_t* feature2, float* score) {
  return MatchFeatures(FeatureKind::Masked, feature1, feature2, score);
}

int Oculen::qvSearchFeature(const uint8_t* gallery, int galleryCount, const int* featuresPerPerson, int personCount,
                            int threshold, const uint8_t* probe, QVFACEINFOEX* face) {
  return Search(*this, FeatureKind::Normal, gallery, galleryCount, featuresPerPerson, personCount, threshold, probe,
                face);
}

// Counts in the same rings as qvSearchFeature, so mixing both on one track mixes their scores in
// one cycle.
int Oculen::qvMaskSearchFeature(const uint8_t* gallery, int galleryCount, const int* featuresPerPerson,
                                int personCount, int threshold, const uint8_t* probe, QVFACEINFOEX* face) {
  return Search(*this, FeatureKind::Masked, gallery, galleryCount, featuresPerPerson, personCount, threshold, probe,
                face);
}
