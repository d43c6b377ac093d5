#pragma once
// Capture loops of the standard reader, the capture exports and the
// extraction exports with and without the capture window.
#include <cstdint>

#include "dactyr.h"

namespace prindle {

constexpr int kPollMs = 50;

// 0 or -3, -4, -5, -6, -20. image: 92160 bytes (a small image is expanded).
int CaptureImageLoop(DeviceHandle* h, uint8_t* image, int timeoutMs, int waitLift);
// The same for the 152 x 200 reader; image: 30400 bytes, never more written.
int CaptureSmallImageLoop(DeviceHandle* h, uint8_t* image, int timeoutMs, int waitLift);

int CaptureFingerprint(uint8_t* image, int timeoutMs, int waitLift);
int CaptureKDWFingerprint(uint8_t* image, int timeoutMs, int waitLift);
// One capture for the window's workers, not rated.
int CaptureForWindow(uint8_t* image, int timeoutMs, int waitLift);
void CancelCapture();

// Exports 7 (bestOfThree false) and 23 (true, finger code 99).
int ExtractFingerprint(uint8_t* image, uint8_t* tmpl, int timeoutMs, int minQuality, int useWindow, int fingerCode,
                       bool bestOfThree);
// The best of rated images: the highest rating, the later one on equal ratings.
int BestOfRatings(const int* ratings, int n);

}  // namespace prindle
