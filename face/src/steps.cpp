// The engine's image methods: each checks its arguments, runs its step and
// turns a failure of the network library into the method's code, so that no
// exception leaves the library.
#include <algorithm>
#include <cstring>
#include <exception>
#include <vector>

#include "cascade.h"
#include "face_steps.h"
#include "oculen.h"

using namespace oculen;

namespace {

// Runs a step over the caller's image: 0, or `failure` for an unusable image,
// a missing network or an error inside the step.
template <typename Step>
int RunStep(const uint8_t* image, int width, int height, bool ready, int failure, Step step) {
  cv::Mat m;
  if (!ready || !WrapImage(image, width, height, m)) return failure;
  try {
    step(m);
    return 0;
  } catch (const std::exception&) {
    return failure;
  }
}

// Detection and two-point landmarks: *faceCount the number found, at most
// QV_MAX_FACES records written; 0, 13 no face, 14 landmarks failed.
int DetectAndLandmark(Oculen& e, const uint8_t* image, int width, int height, int* faceCount, QVFACEINFOEX* faces) {
  if (!faceCount || !faces) return QV_FACE_NOT_DETECTED;
  *faceCount = 0;
  cv::Mat m;
  if (!e.detector || !WrapImage(image, width, height, m)) return QV_FACE_NOT_DETECTED;
  std::vector<FaceBox> boxes;
  try {
    boxes = DetectBoxes(*e.detector, m);
  } catch (const std::exception&) {
    return QV_FACE_NOT_DETECTED;
  }
  if (boxes.empty()) return QV_FACE_NOT_DETECTED;
  *faceCount = boxes.size() > size_t(INT32_MAX) ? INT32_MAX : int(boxes.size());
  const int filled = std::min(*faceCount, QV_MAX_FACES);
  for (int i = 0; i < filled; ++i) FillRecord(boxes[size_t(i)], width, height, faces[i]);
  if (!e.landmarkNet) return QV_FACE_LANDMARKS_FAILED;
  try {
    TwoPointLandmarks(*e.landmarkNet, m, filled, faces);
  } catch (const std::exception&) {
    return QV_FACE_LANDMARKS_FAILED;
  }
  return 0;
}

bool NothingToDo(int faceCount) { return faceCount <= 0; }

}  // namespace

// More than QV_MAX_FACES faces: the count says how many were found, the
// first QV_MAX_FACES records are filled, and the answer is 23 as from
// wqDetectFaceRGB.
int Oculen::qvDetectFace(const uint8_t* image, int width, int height, int* faceCount, QVFACEINFOEX* faces) {
  int r = DetectAndLandmark(*this, image, width, height, faceCount, faces);
  if (r == 0 && *faceCount > QV_MAX_FACES) return QV_FACE_TOO_MANY;
  return r;
}

// The current frame's records become the next call's previous frame, so the
// count it answers never exceeds QV_MAX_FACES.
int Oculen::qvTrackFace(const uint8_t* image, int width, int height, int* faceCount, QVFACEINFOEX* faces) {
  if (!faceCount || !faces) return QV_FACE_NOT_DETECTED;
  previousCount = std::clamp(*faceCount, 0, QV_MAX_FACES);
  if (previousCount == 0) {
    faces[0] = EmptyTrackRecord();
    previous[0] = faces[0];
  } else {
    std::memcpy(previous, faces, sizeof(QVFACEINFOEX) * size_t(previousCount));
  }
  int found = 0;
  if (DetectAndLandmark(*this, image, width, height, &found, faces) != 0) {
    *faceCount = std::min(found, QV_MAX_FACES);
    return QV_FACE_NOT_DETECTED;
  }
  *faceCount = std::min(found, QV_MAX_FACES);
  if (qvFaceQuality(image, width, height, *faceCount, faces) != 0) return QV_FACE_STEP_FAILED;
  // Each face's own feature: a face that overlaps another's place but not
  // its feature must not carry on that face's track (its person, score and
  // search scores). Each track keeps its face's feature of the last frame.
  std::vector<uint8_t> features(size_t(*faceCount) * kFeatureSize);
  if (*faceCount > 0 &&
      RunStep(image, width, height, recognitionNet && searchRings, QV_FACE_STEP_FAILED, [&](const cv::Mat& m) {
        ExtractFeatures(*recognitionNet, FeatureKind::Normal, Alignment::FivePoints, m, *faceCount, faces,
                        features.data());
      }) != 0)
    return QV_FACE_STEP_FAILED;
  auto keepFeatures = [&] {
    for (int i = 0; i < *faceCount; ++i)
      KeepTrackFeature(searchRings[RingSlot(faces[i].trackId)], galleryMax, faces[i].trackId,
                       features.data() + kFeatureSize * size_t(i));
  };
  // Every face of a first frame starts a track of its own: faces that shared
  // an id would share a search ring and add up their scores.
  if (previousCount == 0) {
    for (int i = 0; i < *faceCount; ++i) StartTrack(faces[i], i, searchRings);
    keepFeatures();
    return 0;
  }
  currentCount = *faceCount;
  for (int i = 0; i < currentCount; ++i) {
    faces[i].trackId = i;
    faces[i].identified = 0;
    current[i] = faces[i];
  }
  // A track whose ring holds no feature of it (records the tracker did not
  // give) is judged by overlap alone.
  auto notTheFace = [&](int i, int j) {
    uint8_t last[kFeatureSize];
    float score = 0;
    return TrackFeature(searchRings[RingSlot(previous[j].trackId)], galleryMax, previous[j].trackId, last) &&
           CosineScore(features.data() + kFeatureSize * size_t(i), last, &score) && score < kSameFaceScore;
  };
  AssignTracks(previous, previousCount, current, currentCount, searchRings, notTheFace);
  std::memcpy(faces, current, sizeof(QVFACEINFOEX) * size_t(currentCount));
  keepFeatures();
  return 0;
}

int Oculen::qvFaceQuality(const uint8_t* image, int width, int height, int faceCount, QVFACEINFOEX* faces) {
  if (NothingToDo(faceCount)) return 0;
  return RunStep(image, width, height, qualityNet && faces, QV_FACE_STEP_FAILED,
                 [&](const cv::Mat& m) { FaceQuality(*qualityNet, m, faceCount, faces); });
}

int Oculen::qvFaceQuality4Register(const uint8_t* image, int width, int height, int faceCount, QVFACEINFOEX* faces) {
  if (faceCount != 1) return QV_FACE_NOT_ONE_FACE;
  if (!faces || qvFaceQuality(image, width, height, 1, faces) != 0) return QV_FACE_STEP_FAILED;
  cv::Mat m;
  WrapImage(image, width, height, m);
  bool sharp = false;
  try {
    sharp = FaceIsSharp(m, faces[0]);
  } catch (const std::exception&) {
    return QV_FACE_STEP_FAILED;
  }
  return sharp ? faces[0].quality : TruncToInt(faces[0].quality * 0.8);
}

int Oculen::qvFaceLandMarkRGB(const uint8_t* image, int width, int height, int faceCount, QVFACEINFOEX* faces) {
  if (NothingToDo(faceCount)) return 0;
  return RunStep(image, width, height, landmarkNet && faces, QV_FACE_STEP_FAILED,
                 [&](const cv::Mat& m) { TwoPointLandmarks(*landmarkNet, m, faceCount, faces); });
}

int Oculen::qvFaceMaskRGB(const uint8_t* image, int width, int height, int faceCount, QVFACEINFOEX* faces) {
  if (NothingToDo(faceCount)) return 0;
  return RunStep(image, width, height, maskNet && faces, QV_FACE_STEP_FAILED,
                 [&](const cv::Mat& m) { MaskScores(*maskNet, m, faceCount, faces); });
}

// The liveness steps report no failure of their own; an image or face that
// the network library cannot process is answered 32, not passed as 0.
int Oculen::qvVisLivenessDetect(const uint8_t* image, int width, int height, int faceCount, QVFACEINFOEX* faces) {
  if (NothingToDo(faceCount)) return 0;
  return RunStep(image, width, height, livenessNets && faces, QV_FACE_STEP_FAILED,
                 [&](const cv::Mat& m) { Liveness(*livenessNets, false, m, faceCount, faces); });
}

int Oculen::qvNirLivenessDetect(const uint8_t* image, int width, int height, int faceCount, QVFACEINFOEX* faces) {
  if (NothingToDo(faceCount)) return 0;
  return RunStep(image, width, height, livenessNets && faces, QV_FACE_STEP_FAILED,
                 [&](const cv::Mat& m) { Liveness(*livenessNets, true, m, faceCount, faces); });
}

// Extractors: a feature that could not be made is answered 32 rather than
// left as zero bytes behind a success.
int Oculen::qvExtractFeature(const uint8_t* image, int width, int height, int faceCount, QVFACEINFOEX* faces,
                             uint8_t* features) {
  if (NothingToDo(faceCount)) return 0;
  return RunStep(image, width, height, recognitionNet && faces && features, QV_FACE_STEP_FAILED, [&](const cv::Mat& m) {
    ExtractFeatures(*recognitionNet, FeatureKind::Normal, Alignment::FivePoints, m, faceCount, faces, features);
  });
}

int Oculen::qvMaskExtractFeature(const uint8_t* image, int width, int height, int faceCount, QVFACEINFOEX* faces,
                                 uint8_t* features) {
  if (NothingToDo(faceCount)) return 0;
  return RunStep(
      image, width, height, maskRecognitionNet && faces && features, QV_FACE_STEP_FAILED, [&](const cv::Mat& m) {
        ExtractFeatures(*maskRecognitionNet, FeatureKind::Masked, Alignment::TwoPoints, m, faceCount, faces, features);
      });
}

int Oculen::qvMaskExtractFeature4Reg(const uint8_t* image, int width, int height, int faceCount, QVFACEINFOEX* faces,
                                     uint8_t* features) {
  if (NothingToDo(faceCount)) return 0;
  return RunStep(
      image, width, height, maskRecognitionNet && faces && features, QV_FACE_STEP_FAILED, [&](const cv::Mat& m) {
        ExtractFeatures(*maskRecognitionNet, FeatureKind::Masked, Alignment::FivePoints, m, faceCount, faces, features);
      });
}
