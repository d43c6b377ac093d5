// Per-face network steps: two-point landmarks, quality and sharpness,
// liveness and masks.
#include <opencv2/dnn.hpp>
#include <opencv2/imgproc.hpp>
#include <stdexcept>

#include "cascade.h"
#include "face_steps.h"

namespace oculen {
namespace {

// Scores faces already found, each step cutting its own region from the image, running a network
// and writing the result into the face's record. Landmarks and masks use a black-padded square,
// quality a clipped one, and liveness an aligned face, which needs key points 0 to 4 filled. The
// sharpness test uses no network. A throw midway leaves the earlier faces updated.
cv::Mat StandardBlob(const cv::Mat& pixels, cv::Size size, bool swapRB = false) {
  return cv::dnn::blobFromImage(pixels, kPixelScale, size, cv::Scalar::all(kPixelMean), swapRB, false, CV_32F);
}

// The output's values, at least `need` of them.
const float* Values(const cv::Mat& out, size_t need) {
  if (out.total() < need || out.type() != CV_32F) throw std::runtime_error("network output size");
  return out.ptr<float>();
}

// Cuts off rather than rounds, so 0.999 gives 99.
int Percent(float p) { return TruncToInt(p * 100); }

}  // namespace

void TwoPointLandmarks(Network& net, const cv::Mat& image, int count, QVFACEINFOEX* faces) {
  for (int i = 0; i < count; ++i) {
    SquareCrop crop;
    if (!SquareFaceCrop(image, faces[i], 48, crop)) throw std::runtime_error("no face square");
    net.net.setInput(StandardBlob(crop.pixels, cv::Size()), "input_image", 1.0, cv::Scalar());
    const float* o = Values(net.net.forward(kLandmarks), 4);
    // The network's outputs are fractions of the square: with left 100, side 99 and an output of
    // 0.25, the point is 0.25 * 100 + 100 = 125.
    const float s = float(crop.side + 1), left = float(crop.left), top = float(crop.top);
    faces[i].pointX[5] = TruncToInt(o[0] * s + left);
    faces[i].pointY[5] = TruncToInt(o[1] * s + top);
    faces[i].pointX[6] = TruncToInt(o[2] * s + left);
    faces[i].pointY[6] = TruncToInt(o[3] * s + top);
  }
}

void FaceQuality(Network& net, const cv::Mat& image, int count, QVFACEINFOEX* faces) {
  for (int i = 0; i < count; ++i) {
    const QVFACEINFOEX& f = faces[i];
    const int64_t s = std::max(f.width, f.height);
    const int64_t left = int64_t(f.x) + (int64_t(f.width) - s) / 2, top = int64_t(f.y) + (int64_t(f.height) - s) / 2;
    // The square is clipped here, not padded: a 40 x 60 box at x = 5 has left = -5 and keeps
    // columns 0 to 54, which are then stretched to 24 x 24.
    const int64_t x0 = std::max<int64_t>(0, left), y0 = std::max<int64_t>(0, top);
    const int64_t x1 = std::min<int64_t>(image.cols, left + s), y1 = std::min<int64_t>(image.rows, top + s);
    if (x1 <= x0 || y1 <= y0) throw std::runtime_error("face square outside the image");
    cv::Mat region = image(cv::Rect(int(x0), int(y0), int(x1 - x0), int(y1 - y0)));
    net.net.setInput(StandardBlob(region, cv::Size(24, 24)), "input_image", 1.0, cv::Scalar());
    faces[i].quality = Percent(Values(net.net.forward(kQualityOutput), 2)[1]);
  }
}

bool FaceIsSharp(const cv::Mat& image, const QVFACEINFOEX& face) {
  const int64_t x0 = std::max<int64_t>(0, face.x), y0 = std::max<int64_t>(0, face.y);
  const int64_t x1 = std::min<int64_t>(image.cols, int64_t(face.x) + face.width);
  const int64_t y1 = std::min<int64_t>(image.rows, int64_t(face.y) + face.height);
  if (x1 <= x0 || y1 <= y0) return false;  // nothing to judge
  cv::Mat grey, blurred, edges, magnitude;
  cv::cvtColor(image(cv::Rect(int(x0), int(y0), int(x1 - x0), int(y1 - y0))), grey, cv::COLOR_BGR2GRAY);
  cv::GaussianBlur(grey, blurred, cv::Size(3, 3), 0, 0, cv::BORDER_REFLECT_101);
  // The Laplacian has negative values that an 8-bit result would cut to 0; 16 bits keep them until
  // the next step takes magnitudes.
  cv::Laplacian(blurred, edges, CV_16S, 3, 1, 0, cv::BORDER_REFLECT_101);
  cv::convertScaleAbs(edges, magnitude);
  cv::Scalar mean, sd;
  cv::meanStdDev(magnitude, mean, sd);
  // Edges must be strong on average and vary, but not too unevenly: mean 15 with deviation 25
  // gives 0.6 and passes, 12 with 30 gives 0.4 and fails. Testing the deviation first also keeps
  // the division from meeting 0.
  return mean[0] > 10 && sd[0] > 20 && mean[0] / sd[0] > 0.5;
}

// cvtColor with COLOR_BGR2GRAY can't replace this: it weighs channel 0 by 0.114, so a pure 255
// there would give 29 instead of 76. The input must be 8-bit with three channels.
cv::Mat NearInfraredGrey(const cv::Mat& aligned) {
  cv::Mat grey(aligned.size(), CV_8UC1);
  for (int r = 0; r < aligned.rows; ++r) {
    const uint8_t* p = aligned.ptr<uint8_t>(r);
    uint8_t* g = grey.ptr<uint8_t>(r);
    for (int c = 0; c < aligned.cols; ++c, p += 3)
      g[c] = cv::saturate_cast<uint8_t>(0.299 * p[0] + 0.587 * p[1] + 0.114 * p[2]);
  }
  return grey;
}

void Liveness(LivenessNets& nets, bool nearInfrared, const cv::Mat& image, int count, QVFACEINFOEX* faces) {
  Network& net = nearInfrared ? nets.nearInfrared : nets.visible;
  for (int i = 0; i < count; ++i) {
    cv::Point2f points[5];
    FivePoints(faces[i], points);
    cv::Mat aligned = AlignFivePoints(image, points);
    // The near-infrared network thus gets a one-channel blob, the visible one three channels.
    if (nearInfrared) aligned = NearInfraredGrey(aligned);
    net.net.setInput(StandardBlob(aligned, cv::Size()), "", 1.0, cv::Scalar());
    // Held in the shared nets object while its values are read, so two calls on the same nets must
    // not overlap.
    nets.work = net.net.forward();
    faces[i].liveness = Percent(Values(nets.work, 2)[1]);
  }
}

void MaskScores(Network& net, const cv::Mat& image, int count, QVFACEINFOEX* faces) {
  for (int i = 0; i < count; ++i) {
    SquareCrop crop;
    if (!SquareFaceCrop(image, faces[i], 48, crop)) throw std::runtime_error("no face square");
    net.net.setInput(StandardBlob(crop.pixels, cv::Size()), "input_image", 1.0, cv::Scalar());
    // Takes the second of the network's values, as quality and liveness do.
    faces[i].maskScore = Percent(Values(net.net.forward(kMaskOutput), 2)[1]);
  }
}

}  // namespace oculen
