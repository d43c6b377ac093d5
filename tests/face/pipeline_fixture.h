#pragma once
// The test networks as the pipeline's stages take them, and images of white
// spots on black that the test detector finds.
#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "cascade.h"
#include "netkit.h"
#include "networks.h"

namespace facetest {

inline oculen::Network TestTf(const std::string& model, size_t block) {
  auto blocks = netkit::TestModelBlocks(model);
  oculen::Network n;
  oculen::ReadTfNetwork(std::vector<uint8_t>(blocks.at(block).begin(), blocks.at(block).end()), {}, n);
  return n;
}

inline oculen::Network TestCaffe(const std::string& model) {
  auto blocks = netkit::TestModelBlocks(model);
  oculen::Network n;
  oculen::ReadCaffeNetwork(std::vector<uint8_t>(blocks.at(0).begin(), blocks.at(0).end()),
                           std::vector<uint8_t>(blocks.at(1).begin(), blocks.at(1).end()), {}, n);
  return n;
}

// Stage 1 keeps its graph, as the engine's detector does.
inline oculen::FaceDetector TestDetector() {
  oculen::FaceDetector d;
  for (size_t i = 0; i < 3; ++i) d.stages[i] = TestTf("FaceDetect", i);
  const auto blocks = netkit::TestModelBlocks("FaceDetect");
  d.stages[0].graph.assign(blocks.at(0).begin(), blocks.at(0).end());
  return d;
}

// At minimum face size 45 (level-0 scale 0.26667, 640 / 171 source pixels a
// level pixel), a 12 x 12 white spot at (39 + 15 c, 39 + 15 r) covers the
// centre taps of level-0 cell (r, c) and, for even r and c, no tap of the
// smaller levels.
inline cv::Point SpotForCell(int row, int col) { return {39 + 15 * col, 39 + 15 * row}; }

inline cv::Mat SpotImage(int width, int height, const std::vector<cv::Point>& spots, int side = 12) {
  cv::Mat image(height, width, CV_8UC3, cv::Scalar::all(0));
  for (const cv::Point& p : spots) image(cv::Rect(p.x, p.y, side, side)).setTo(cv::Scalar::all(255));
  return image;
}

}  // namespace facetest
