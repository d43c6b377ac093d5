#pragma once
// The library functions that the commands call, as one table, so tests can
// put fakes in place of the linked libraries.
#include <cstdint>
#include <functional>

#include "oculen.h"

namespace selvane {

struct Backends {
  // Fingerprint API.
  std::function<int(char* text)> getDeviceVersion;
  std::function<int()> detectFingerprint;
  std::function<int(uint8_t* image, int timeoutMs, int waitLift)> captureFingerprint;
  std::function<int()> cancelCapture;
  std::function<int(uint8_t* image, uint8_t* templ, int timeoutMs, int minQuality, int useWindow)>
      extractFingerprint;
  std::function<int(const uint8_t* a, const uint8_t* b, int level)> matchFingerprint;
  // Face engine and image decoding.
  std::function<int(const char* modelFolder)> initAlg;
  std::function<int()> freeAlg;
  std::function<int(const uint8_t* data, int length, uint8_t* pixels, int* width, int* height)> imageDecode;
  std::function<int(const uint8_t* image, int width, int height, QVFACEINFOEX* faces, int* count, void* reserved)>
      detectFaceRGB;
  std::function<int()> getFeatureSize;
  std::function<int(const uint8_t* image, int width, int height, QVFACEINFOEX* faces, int count, void* reserved,
                    uint8_t* features)>
      extractFeatureRGB;
  std::function<int(const uint8_t* f1, const uint8_t* f2, float* score)> matchFeature;
  // IC cards.
  std::function<int(int mode, uint8_t* answer, uint16_t* length)> findICCard;
  // Identity-card reader driver.
  std::function<int(int port, int mode)> ravikSetup;
  std::function<int(int port, int timeoutMs, uint8_t* card)> ravikReadCard;
  std::function<int(int port, uint8_t* buffer, uint32_t* length)> ravikGetId;
  // Camera library.
  std::function<void*(int32_t index)> camOpen;
  std::function<int(void* camera)> camClose;
  std::function<int(void* camera, uint8_t* frame)> camCapture;
  std::function<int(void* camera)> camWidth;
  std::function<int(void* camera)> camHeight;
};

// The functions of the libraries the program is linked with.
const Backends& LinkedBackends();

}  // namespace selvane
