// Five-point and two-point alignment onto the 112 x 112 face frame.
#include <opencv2/imgproc.hpp>

#include "face_steps.h"

namespace oculen {
namespace {

// The 96 x 112 template points moved by (8, 0) into the 112 x 112 frame.
const cv::Point2f kFivePointTemplate[5] = {
    {38.2946f, 51.6953f}, {73.5318f, 51.5014f}, {56.0252f, 71.7366f}, {41.5493f, 92.3655f}, {70.7299f, 92.2041f}};
// The second point lies past the last pixel, 111, in both directions, so its source point lands
// just outside the visible frame.
const cv::Point2f kTwoPointTemplate[2] = {{8.0f, 0.0f}, {120.0f, 112.0f}};

// m leads from the image to the aligned frame; warpAffine inverts it itself because
// WARP_INVERSE_MAP is not passed.
cv::Mat Warp(const cv::Mat& image, const cv::Matx23d& m) {
  cv::Mat out(kAlignedSide, kAlignedSide, CV_8UC3, cv::Scalar::all(0));
  cv::warpAffine(image, out, cv::Mat(m), out.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar::all(0));
  return out;
}

}  // namespace

cv::Matx23d SimilarityTransform(const cv::Point2f* source, const cv::Point2f* target, int count) {
  // Each point gives two equations in the four unknowns a, b, tx, ty: two distinct points fix them
  // exactly, five give ten rows and a least-squares fit.
  cv::Mat a(2 * count, 4, CV_64F), b(2 * count, 1, CV_64F);
  for (int i = 0; i < count; ++i) {
    const double x = source[i].x, y = source[i].y;
    double* r0 = a.ptr<double>(2 * i);
    double* r1 = a.ptr<double>(2 * i + 1);
    r0[0] = x, r0[1] = y, r0[2] = 1, r0[3] = 0;
    // Here y multiplies a and -x multiplies b, so both rows share their unknowns and the result
    // can't shear.
    r1[0] = y, r1[1] = -x, r1[2] = 0, r1[3] = 1;
    b.at<double>(2 * i) = target[i].x;
    b.at<double>(2 * i + 1) = target[i].y;
  }
  cv::Mat pinv;
  // The pseudo-inverse handles the non-square matrix of five points and doesn't fail when source
  // points coincide.
  cv::invert(a, pinv, cv::DECOMP_SVD);
  cv::Mat p = pinv * b;
  const double pa = p.at<double>(0), pb = p.at<double>(1), tx = p.at<double>(2), ty = p.at<double>(3);
  return {pa, pb, tx, -pb, pa, ty};
}

cv::Mat AlignFivePoints(const cv::Mat& image, const cv::Point2f source[5]) {
  return Warp(image, SimilarityTransform(source, kFivePointTemplate, 5));
}

cv::Mat AlignTwoPoints(const cv::Mat& image, const cv::Point2f source[2]) {
  return Warp(image, SimilarityTransform(source, kTwoPointTemplate, 2));
}

void FivePoints(const QVFACEINFOEX& face, cv::Point2f out[5]) {
  for (int i = 0; i < 5; ++i) out[i] = cv::Point2f(float(face.pointX[i]), float(face.pointY[i]));
}

void TwoPoints(const QVFACEINFOEX& face, cv::Point2f out[2]) {
  for (int i = 0; i < 2; ++i) out[i] = cv::Point2f(float(face.pointX[5 + i]), float(face.pointY[5 + i]));
}

}  // namespace oculen
