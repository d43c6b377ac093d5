#pragma once
// The three-stage detection cascade: proposals over an image pyramid,
// refinement on 24 x 24 crops, output with five key points on 48 x 48 crops.
// Box arithmetic is single precision, as the networks were tuned with it.
#include <opencv2/core.hpp>
#include <vector>

#include "networks.h"
#include "oculen.h"

namespace oculen {

struct FaceBox {
  float regression[4] = {0, 0, 0, 0};
  float points[10] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0};  // px0, py0 ... px4, py4
  float x1 = 0, y1 = 0, x2 = 0, y2 = 0;               // right and bottom inclusive
  float score = 0;
};

// Fixed values of the detector.
inline constexpr int kAnchorCount = 4;
inline constexpr float kAnchorStep = 0.7937f;
inline constexpr int kCellSize = 24;
inline constexpr float kCellStride = 4.0f;
inline constexpr size_t kCandidateLimit = 5000;
inline constexpr float kPixelMean = 127.5f;
inline constexpr float kPixelScale = 0.0078125f;
inline constexpr size_t kBatchSize = 128;
inline constexpr float kCentreVariance = 0.1f;
inline constexpr float kSizeVariance = 0.2f;
inline constexpr float kThresholds[3] = {0.6f, 0.6f, 0.7f};
inline constexpr float kNmsThreshold = 0.7f;
inline constexpr float kPyramidFactor = 0.7937f;

// ---- box operations ----
enum class NmsKind { Union, Minimum };
// Kept boxes, highest score first; a ratio strictly above the threshold
// suppresses. Equal scores keep their incoming order.
std::vector<FaceBox> Suppress(std::vector<FaceBox> boxes, float threshold, NmsKind kind);
// Stage-1 regression with the centre and size variances.
void DecodeWithVariances(FaceBox& box);
// Stages 2 and 3: offsets in units of the box's size.
void OffsetRegression(FaceBox& box);
// Square on the longer side, inside 0 .. width - 1 and 0 .. height - 1.
void Square(FaceBox& box, int width, int height);
// The final rounding of stage 3.
void RoundAndClamp(FaceBox& box, int width, int height);
// Float to int, truncating toward zero, saturating (NaN gives 0).
int TruncToInt(double v);

// ---- pyramid ----
// 70 for images wider than 640 and higher than 480, else 45.
int MinFaceSize(int width, int height);
// Every scale whose shorter side stays at 24 pixels or more.
std::vector<float> PyramidScales(int width, int height);
// Indices of the levels that stage 1 runs: every third, then the last.
std::vector<int> VisitedLevels(size_t scaleCount);
// ceil(s * width) x ceil(s * height), in double precision.
cv::Size LevelSize(float scale, int width, int height);

// ---- stages ----
// Candidates of one pyramid level (before any suppression).
std::vector<FaceBox> ProposeLevel(Network& stage1, const cv::Mat& image, float scale);
// Stage 1 over the pyramid: suppressed, decoded and squared.
std::vector<FaceBox> Propose(Network& stage1, const cv::Mat& image);
// Stage 2 (stage = 1) or 3 (stage = 2) on at most the first kCandidateLimit
// candidates; the survivors after their suppression and corrections.
std::vector<FaceBox> Refine(Network& net, int stage, const cv::Mat& image, const std::vector<FaceBox>& boxes);
// The region of a candidate for its crop, intersected with the image (an
// empty rectangle when nothing of it lies inside).
cv::Rect CropRegion(const FaceBox& box, int width, int height);
// An 8-bit three-channel image as the cascade's network input: one float
// plane per channel, (pixel - kPixelMean) * kPixelScale, channels in their
// order (what blobFromImage makes of it, without its copies).
void ToPlanes(const cv::Mat& pixels, float* planes);

// The whole cascade: final boxes in score order.
std::vector<FaceBox> DetectBoxes(FaceDetector& detector, const cv::Mat& image);
// Writes the first QV_MAX_FACES boxes into records (box, key points, eye
// distance) clamped to the image.
void FillRecord(const FaceBox& box, int width, int height, QVFACEINFOEX& face);

}  // namespace oculen
