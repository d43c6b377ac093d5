// Stage 1: the proposal network over the pyramid, four anchors per cell.
#include <cmath>
#include <opencv2/dnn.hpp>
#include <opencv2/imgproc.hpp>
#include <stdexcept>

#include "cascade.h"

namespace oculen {

// Runs the network on one pyramid level and returns the anchors that reach the first threshold, in
// coordinates of the full image. The regression is only stored with each box; Propose applies it
// after suppression.
std::vector<FaceBox> ProposeLevel(Network& stage1, const cv::Mat& image, float scale) {
  cv::Mat level;
  cv::resize(image, level, LevelSize(scale, image.cols, image.rows), 0, 0, cv::INTER_LINEAR);
  const int blobSize[] = {1, 3, level.rows, level.cols};
  cv::Mat blob(4, blobSize, CV_32F);
  ToPlanes(level, blob.ptr<float>());
  cv::dnn::Net& net = NetForSize(stage1, level.size());
  net.setInput(blob, "input_image", 1.0, cv::Scalar());
  std::vector<cv::Mat> out;
  net.forward(out, std::vector<cv::String>{kStage1Scores, kStage1Boxes});
  if (out.size() != 2 || out[0].dims != 4 || out[1].dims != 4) throw std::runtime_error("stage 1 output shape");
  const cv::Mat& scores = out[0];
  const cv::Mat& regs = out[1];
  const int rows = scores.size[2], cols = scores.size[3];
  // Extra channels are tolerated, but both outputs must have the same grid, because one index `at`
  // reads scores and regressions alike.
  if (scores.size[0] < 1 || scores.size[1] < 2 * kAnchorCount || regs.size[0] < 1 || regs.size[1] < 4 * kAnchorCount ||
      regs.size[2] != rows || regs.size[3] != cols)
    throw std::runtime_error("stage 1 output shape");

  std::vector<FaceBox> boxes;
  const size_t plane = size_t(rows) * size_t(cols);
  const float* sc = scores.ptr<float>();
  const float* rg = regs.ptr<float>();
  for (int k = 0; k < kAnchorCount; ++k) {
    const float e = static_cast<float>(std::pow(double(kAnchorStep), k));
    // Each anchor owns two score planes, background then face, and four regression planes: anchor
    // 1 reads score planes 2 and 3 and regression planes 4 to 7.
    const float* bg = sc + size_t(2 * k) * plane;
    const float* fg = sc + size_t(2 * k + 1) * plane;
    for (int r = 0; r < rows; ++r) {
      for (int c = 0; c < cols; ++c) {
        const size_t at = size_t(r) * size_t(cols) + size_t(c);
        // Softmax with the larger score taken off first, so no exponent is above 0 and exp cannot
        // overflow. Scores 1 and 3 give 1 / (0.135 + 1), about 0.88.
        const float t = std::max(bg[at], fg[at]);
        const float p = std::exp(fg[at] - t) / (std::exp(bg[at] - t) + std::exp(fg[at] - t));
        // Written as a negation so that a NaN probability is dropped too.
        if (!(p >= kThresholds[0])) continue;
        FaceBox b;
        // The anchor shares its cell's centre and has e times its side. With e = 0.5 it runs from
        // a quarter to three quarters of the cell; dividing by scale leads back to the image.
        b.x1 = (float(c) * kCellStride + (1 - e) * float(kCellSize) / 2) / scale;
        b.y1 = (float(r) * kCellStride + (1 - e) * float(kCellSize) / 2) / scale;
        b.x2 = (float(c) * kCellStride + (1 + e) * float(kCellSize) / 2) / scale;
        b.y2 = (float(r) * kCellStride + (1 + e) * float(kCellSize) / 2) / scale;
        for (int i = 0; i < 4; ++i) b.regression[i] = rg[size_t(4 * k + i) * plane + at];
        b.score = p;
        boxes.push_back(b);
      }
    }
  }
  return boxes;
}

std::vector<FaceBox> Propose(Network& stage1, const cv::Mat& image) {
  const std::vector<float> scales = PyramidScales(image.cols, image.rows);
  std::vector<FaceBox> all;
  for (int level : VisitedLevels(scales.size())) {
    std::vector<FaceBox> kept =
        Suppress(ProposeLevel(stage1, image, scales[size_t(level)]), kNmsThreshold, NmsKind::Union);
    all.insert(all.end(), kept.begin(), kept.end());
  }
  if (all.empty()) return all;
  // Suppression within a level cannot see the same face found on two levels, so the joined list
  // goes through it again. The boxes compared are still the plain anchors.
  all = Suppress(std::move(all), kNmsThreshold, NmsKind::Union);
  for (FaceBox& b : all) {
    DecodeWithVariances(b);
    Square(b, image.cols, image.rows);
  }
  return all;
}

}  // namespace oculen
