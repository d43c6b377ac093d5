// Stages 2 and 3: crops of the candidates in batches through their networks.
#include <algorithm>
#include <opencv2/dnn.hpp>
#include <opencv2/imgproc.hpp>
#include <stdexcept>

#include "cascade.h"

namespace oculen {

// Right and bottom are exclusive. In an image 100 wide, a box from 90 to 110 gives left 90 and
// width 10; one from 120 to 140 gives right 100, left of its start, and so the empty region that
// Refine skips.
cv::Rect CropRegion(const FaceBox& box, int width, int height) {
  const int xa = TruncToInt(box.x1), xb = TruncToInt(box.x2);
  const int ya = TruncToInt(box.y1), yb = TruncToInt(box.y2);
  // A squared box may start right of the image's last column; only what lies
  // inside the image is cropped.
  const int left = std::max(std::min(xa, xb), 0), right = std::min(std::max(xa, xb), width);
  const int top = std::max(std::min(ya, yb), 0), bottom = std::min(std::max(ya, yb), height);
  if (right <= left || bottom <= top) return {};
  return {left, top, right - left, bottom - top};
}

void ToPlanes(const cv::Mat& pixels, float* planes) {
  CV_Assert(pixels.type() == CV_8UC3);
  // pixel * scale - mean * scale is (pixel - mean) * scale exactly: both are
  // multiples of 1/256 well inside a float's precision.
  cv::Mat scaled;
  pixels.convertTo(scaled, CV_32F, kPixelScale, -kPixelMean * kPixelScale);
  const size_t plane = size_t(pixels.rows) * size_t(pixels.cols);
  cv::Mat split[3];
  // These are headers over the caller's memory, already of the right size and type, so split
  // writes straight into planes. The caller must provide room for 3 * rows * cols floats.
  for (size_t c = 0; c < 3; ++c) split[c] = cv::Mat(pixels.rows, pixels.cols, CV_32F, planes + c * plane);
  cv::split(scaled, split);
}

// Runs stage 1 or 2 of the cascade, counted from 0, over the candidates. Crops are gathered into
// batches, and boxes that reach the stage's threshold are collected, then suppressed and adjusted.
// The last stage also yields five landmark points per box.
std::vector<FaceBox> Refine(Network& net, int stage, const cv::Mat& image, const std::vector<FaceBox>& boxes) {
  const int side = stage == 1 ? 24 : 48;
  const bool output = stage == 2;
  // Candidates beyond the limit are dropped from the end of the list as given; nothing is sorted
  // here.
  const size_t n = std::min(boxes.size(), kCandidateLimit);
  std::vector<FaceBox> passed;
  std::vector<cv::String> names{kStageScores, kStageBoxes};
  if (output) names.push_back(kLandmarks);

  // One batch's crops, written straight into the network's input planes.
  const int blobSize[] = {int(std::max<size_t>(std::min(n, kBatchSize), 1)), 3, side, side};
  // Allocated once and reused by each batch. With no candidates it still has one slot, which
  // avoids a zero dimension, and run returns at once.
  cv::Mat blob(4, blobSize, CV_32F);
  cv::Mat crop;
  std::vector<const FaceBox*> batch;
  auto run = [&] {
    if (batch.empty()) return;
    const int inputSize[] = {int(batch.size()), 3, side, side};
    // A header over the front of the blob: a last batch of 3 crops is passed as 3, so leftovers of
    // the batch before it are not evaluated.
    net.net.setInput(cv::Mat(4, inputSize, CV_32F, blob.data), "input_image", 1.0, cv::Scalar());
    std::vector<cv::Mat> out;
    net.net.forward(out, names);
    const size_t m = batch.size();
    // total() counts values whatever the output's shape: per crop 2 scores, 4 regressions and, in
    // the last stage, 10 landmark coordinates.
    if (out.size() != names.size() || out[0].total() < 2 * m || out[1].total() < 4 * m ||
        (output && out[2].total() < 10 * m))
      throw std::runtime_error("refinement output shape");
    const float* sc = out[0].ptr<float>();
    const float* rg = out[1].ptr<float>();
    const float* q = output ? out[2].ptr<float>() : nullptr;
    for (size_t i = 0; i < m; ++i) {
      if (!(sc[2 * i + 1] >= kThresholds[stage])) continue;
      FaceBox b = *batch[i];
      b.score = sc[2 * i + 1];
      for (int j = 0; j < 4; ++j) b.regression[j] = rg[4 * i + size_t(j)];
      if (q) {
        // Landmarks are fractions of the candidate box as it was cropped, so they are worked out
        // before the regression moves it. For x1 = 10 and x2 = 29 the width is 20, and a value of
        // 0.5 lands at 20.
        const float w = b.x2 - b.x1 + 1, h = b.y2 - b.y1 + 1;
        for (int j = 0; j < 5; ++j) {
          b.points[2 * j] = q[10 * i + 2 * size_t(j)] * w + b.x1;
          b.points[2 * j + 1] = q[10 * i + 2 * size_t(j) + 1] * h + b.y1;
        }
      }
      passed.push_back(b);
    }
    batch.clear();
  };

  for (size_t i = 0; i < n; ++i) {
    const cv::Rect region = CropRegion(boxes[i], image.cols, image.rows);
    if (region.empty()) continue;  // nothing of it inside the image
    cv::resize(image(region), crop, cv::Size(side, side), 0, 0, cv::INTER_LINEAR);
    ToPlanes(crop, blob.ptr<float>(int(batch.size())));
    // Keeps a pointer into boxes, which stays unchanged during the call. Skipped candidates take
    // no slot, so batch[i] and crop i always belong together.
    batch.push_back(&boxes[i]);
    if (batch.size() == kBatchSize) run();
  }
  // Runs the last, partly filled batch; after a full one the batch is empty and this does nothing.
  run();

  if (!output) {
    // Here suppression compares the boxes before their regression, and the survivors are then
    // moved and squared for the next stage's crops.
    passed = Suppress(std::move(passed), kNmsThreshold, NmsKind::Minimum);
    for (FaceBox& b : passed) {
      OffsetRegression(b);
      Square(b, image.cols, image.rows);
    }
    return passed;
  }
  // In the last stage the regression comes first, so suppression compares the final positions;
  // rounding and clamping wait until after it.
  for (FaceBox& b : passed) OffsetRegression(b);
  passed = Suppress(std::move(passed), kNmsThreshold, NmsKind::Minimum);
  for (FaceBox& b : passed) RoundAndClamp(b, image.cols, image.rows);
  return passed;
}

}  // namespace oculen
