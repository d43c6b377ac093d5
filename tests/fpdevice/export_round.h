#pragma once
// One round of exports on an open reader: an image, a template down and
// back, the version. Empty when all went right, else what went wrong.
#include <cstring>
#include <string>
#include <vector>

#include "dactyr.h"

namespace fpdtest {

inline std::string ExportRound(DeviceHandle* h, int seed) {
  std::vector<unsigned char> image(92160);
  int size = 0, w = 0, hh = 0;
  if (int rc = FP_UpImage(h, image.data(), &size, &w, &hh)) return "upload " + std::to_string(rc);
  char t[512];
  std::memset(t, seed, sizeof t);
  if (int rc = FP_DownTz(h, seed, 1, t, 512)) return "download " + std::to_string(rc);
  char back[512];
  uint16_t n = 0;
  if (int rc = FP_UpTz(h, seed, 1, back, &n)) return "template " + std::to_string(rc);
  if (std::memcmp(back, t, 512) != 0) return "template differs";
  char text[100];
  if (int rc = FP_GetDevVer(h, text)) return "version " + std::to_string(rc);
  return {};
}

}  // namespace fpdtest
