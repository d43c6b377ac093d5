/* Face library: face engine, camera and image tools. */
#ifndef OCULEN_H
#define OCULEN_H
#include <stdint.h>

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

int wqGetAlgVersion(char* text);
int wqInitAlg(const char* modelFolder);
int wqFreeAlg(void);
int wqDetectFaceRGB(const uint8_t* image, int width, int height, QVFACEINFOEX* faces, int* faceCount,
                    void* reserved);
int wqGetFeatureSize(void);
int wqExtractFeatureRGB(const uint8_t* image, int width, int height, QVFACEINFOEX* faces, int faceCount,
                        void* reserved, uint8_t* features);
int wqMatchFeature(const uint8_t* feature1, const uint8_t* feature2, float* score);

/* Image tools. */
int ImageDecode(const uint8_t* data, int length, uint8_t* pixels, int* width, int* height);

#ifdef __cplusplus
}
static_assert(sizeof(QVFACEINFOEX) == 1048, "face record layout");
#endif
#endif
