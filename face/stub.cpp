// Answers of a face library whose engine was never initialised.
#include "oculen.h"

// Answers each call with a fixed failure code and touches no argument, so output buffers and
// counts stay as the caller left them.
#define QV_EXPORT extern "C" __attribute__((visibility("default")))

namespace {
constexpr int kNoEngine = 12;
constexpr int kMissingDetectModel = 24;
}  // namespace

// Initialising fails with 24 rather than 12, and no state changes, so repeating it gives the same
// answer.
QV_EXPORT int wqInitAlg(const char*) { return kMissingDetectModel; }
QV_EXPORT int wqFreeAlg() { return kNoEngine; }
QV_EXPORT int wqDetectFaceRGB(const uint8_t*, int, int, QVFACEINFOEX*, int*, void*) { return kNoEngine; }
QV_EXPORT int wqGetFeatureSize() { return kNoEngine; }
QV_EXPORT int wqExtractFeatureRGB(const uint8_t*, int, int, QVFACEINFOEX*, int, void*, uint8_t*) { return kNoEngine; }
QV_EXPORT int wqMatchFeature(const uint8_t*, const uint8_t*, float*) { return kNoEngine; }
QV_EXPORT int ImageDecode(const uint8_t*, int, uint8_t*, int*, int*) { return -1; }
