/* Face library: face engine, camera and image tools. */
#ifndef OCULEN_H
#define OCULEN_H
#include <stdint.h>

#include "qv_export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Face record: 262 little-endian 32-bit fields, 1048 bytes. */
typedef struct QVFACEINFOEX {
  int32_t x, y, width, height;
  int32_t pointCount;
  int32_t pointX[120];
  int32_t pointY[120];
  int32_t reserved1[3];
  int32_t quality;
  int32_t eyeDistance;
  int32_t liveness;
  int32_t reserved2;
  int32_t trackId;
  int32_t reserved3;
  int32_t identified;
  int32_t galleryIndex;
  int32_t matchScore;
  int32_t maskScore;
  int32_t carried;
  int32_t reserved4[3];
} QVFACEINFOEX;

/* Face feature: tag "QV_V5.0" (masked faces "QV_V5.1"), the XOR of every
 * other byte, 128 little-endian floats. */
#define QV_FACE_FEATURE_SIZE 520
/* Records that a detection fills at most. */
#define QV_MAX_FACES 100

/* Results of the face functions. */
enum {
  QV_FACE_OK = 0,
  QV_FACE_NO_ENGINE = 12,
  QV_FACE_NOT_DETECTED = 13,
  QV_FACE_LANDMARKS_FAILED = 14,
  QV_FACE_NOT_ONE_FACE = 15,
  QV_FACE_BAD_FEATURE = 17,
  QV_FACE_TOO_MANY = 23,
  QV_FACE_DETECT_MODEL = 24,  /* FaceDetect or LivenessDetect model */
  QV_FACE_QUALITY_MODEL = 25, /* FaceQuality, FaceMaskDetect or FaceMaskAlign model */
  QV_FACE_RECOG_MODEL = 26,   /* FaceRecog or FaceMaskRecog model */
  QV_FACE_STEP_FAILED = 32,
  QV_SEARCH_UNDECIDED = -1,
  QV_SEARCH_NOT_FOUND = -2,
  QV_SEARCH_GALLERY_TOO_LARGE = -3
};

/* Images: 3 bytes a pixel (blue, green, red), rows of width * 3 bytes, top
 * row first. Every function but wqGetAlgVersion and wqInitAlg answers 12
 * while no engine exists. Calls must be serialised by the caller. */
int wqGetAlgVersion(char* text); /* at least 33 bytes */
int wqInitAlg(const char* modelFolder);
int wqFreeAlg(void);
int wqDetectFaceRGB(const uint8_t* image, int width, int height, QVFACEINFOEX* faces, int* faceCount,
                    void* reserved);
int wqFaceQualityRGB(const uint8_t* image, int width, int height, int* faceCount, QVFACEINFOEX* faces);
int wqGetFeatureSize(void);
int wqExtractFeatureRGB(const uint8_t* image, int width, int height, QVFACEINFOEX* faces, int faceCount,
                        void* reserved, uint8_t* features);
int wqMatchFeature(const uint8_t* feature1, const uint8_t* feature2, float* score);
int wqVisLivenessDetect(const uint8_t* image, int width, int height, int faceCount, QVFACEINFOEX* faces);
int wqNirLivenessDetect(const uint8_t* image, int width, int height, int faceCount, QVFACEINFOEX* faces);
int wqFaceMaskRGB(const uint8_t* image, int width, int height, int faceCount, QVFACEINFOEX* faces);
int wqMaskExtractFeatureRGB(const uint8_t* image, int width, int height, QVFACEINFOEX* faces, int faceCount,
                            void* reserved, uint8_t* features);
int wqMaskMatchFeature(const uint8_t* feature1, const uint8_t* feature2, float* score);
int wqMaskExtractFeature4RegRGB(const uint8_t* image, int width, int height, QVFACEINFOEX* faces, int faceCount,
                                void* reserved, uint8_t* features);

/* Image tools. */
int ImageDecode(const uint8_t* data, int length, uint8_t* pixels, int* width, int* height);

#ifdef __cplusplus
}

static_assert(sizeof(QVFACEINFOEX) == 1048, "face record layout");
static_assert(__builtin_offsetof(QVFACEINFOEX, pointX) == 20 && __builtin_offsetof(QVFACEINFOEX, pointY) == 500 &&
                  __builtin_offsetof(QVFACEINFOEX, quality) == 992 &&
                  __builtin_offsetof(QVFACEINFOEX, eyeDistance) == 996 &&
                  __builtin_offsetof(QVFACEINFOEX, liveness) == 1000 &&
                  __builtin_offsetof(QVFACEINFOEX, trackId) == 1008 &&
                  __builtin_offsetof(QVFACEINFOEX, identified) == 1016 &&
                  __builtin_offsetof(QVFACEINFOEX, galleryIndex) == 1020 &&
                  __builtin_offsetof(QVFACEINFOEX, matchScore) == 1024 &&
                  __builtin_offsetof(QVFACEINFOEX, maskScore) == 1028 &&
                  __builtin_offsetof(QVFACEINFOEX, carried) == 1032,
              "face record offsets");

namespace oculen {
struct FaceDetector;
struct Network;
struct LivenessNets;
}  // namespace oculen

/* A face engine of the caller's own. It has no constructor or destructor:
 * qvInitAlg sets up a fresh object (or one after qvFreeAlg), qvFreeAlg
 * releases what it holds. One engine may not be used by two threads at once. */
class QV_VISIBLE Oculen {
 public:
  int qvInitAlg(const char* modelFolder, int galleryMax);
  int qvFreeAlg();
  int qvGetAlgVersion(char* text);
  int qvGetFeatureSize();
  int qvDetectFace(const uint8_t* image, int width, int height, int* faceCount, QVFACEINFOEX* faces);
  int qvTrackFace(const uint8_t* image, int width, int height, int* faceCount, QVFACEINFOEX* faces);
  int qvFaceQuality(const uint8_t* image, int width, int height, int faceCount, QVFACEINFOEX* faces);
  int qvFaceQuality4Register(const uint8_t* image, int width, int height, int faceCount, QVFACEINFOEX* faces);
  int qvFaceLandMarkRGB(const uint8_t* image, int width, int height, int faceCount, QVFACEINFOEX* faces);
  int qvFaceMaskRGB(const uint8_t* image, int width, int height, int faceCount, QVFACEINFOEX* faces);
  int qvVisLivenessDetect(const uint8_t* image, int width, int height, int faceCount, QVFACEINFOEX* faces);
  int qvNirLivenessDetect(const uint8_t* image, int width, int height, int faceCount, QVFACEINFOEX* faces);
  int qvExtractFeature(const uint8_t* image, int width, int height, int faceCount, QVFACEINFOEX* faces,
                       uint8_t* features);
  int qvMaskExtractFeature(const uint8_t* image, int width, int height, int faceCount, QVFACEINFOEX* faces,
                           uint8_t* features);
  int qvMaskExtractFeature4Reg(const uint8_t* image, int width, int height, int faceCount, QVFACEINFOEX* faces,
                               uint8_t* features);
  int qvMatchFeature(const uint8_t* feature1, const uint8_t* feature2, float* score);
  int qvMaskMatchFeature(const uint8_t* feature1, const uint8_t* feature2, float* score);
  int qvSearchFeature(const uint8_t* gallery, int galleryCount, const int* featuresPerPerson, int personCount,
                      int threshold, const uint8_t* probe, QVFACEINFOEX* face);
  int qvMaskSearchFeature(const uint8_t* gallery, int galleryCount, const int* featuresPerPerson, int personCount,
                          int threshold, const uint8_t* probe, QVFACEINFOEX* face);

  oculen::FaceDetector* detector;
  oculen::Network* qualityNet;
  oculen::Network* recognitionNet;
  oculen::LivenessNets* livenessNets;
  oculen::Network* maskNet;
  oculen::Network* landmarkNet;
  oculen::Network* maskRecognitionNet;
  int32_t currentCount;
  int32_t previousCount;
  QVFACEINFOEX current[QV_MAX_FACES];
  QVFACEINFOEX previous[QV_MAX_FACES];
  int32_t** searchRings; /* 100 rings of (galleryMax + 1) * 3 values */
  int32_t galleryMax;
};
#endif
#endif
