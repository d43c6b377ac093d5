// Wrapping the caller's pixels, and the square crop around a face.
#include <algorithm>
#include <climits>
#include <opencv2/imgproc.hpp>

#include "face_steps.h"

namespace oculen {

bool WrapImage(const uint8_t* image, int width, int height, cv::Mat& out) {
  if (!image || width <= 0 || height <= 0) return false;
  if (int64_t(width) * int64_t(height) * 3 > INT_MAX) return false;
  out = cv::Mat(height, width, CV_8UC3, const_cast<uint8_t*>(image));  // read only
  return true;
}

bool SquareFaceCrop(const cv::Mat& image, const QVFACEINFOEX& face, int n, SquareCrop& out) {
  const int64_t s = std::max(face.width, face.height);
  // Detection boxes never exceed the image; a larger square is a record of
  // the caller's own that would only cost memory.
  if (s < 1 || s > 2 * int64_t(std::max(image.cols, image.rows))) return false;
  const int64_t left = int64_t(face.x) + (int64_t(face.width) - s) / 2;
  const int64_t top = int64_t(face.y) + (int64_t(face.height) - s) / 2;
  if (left < INT_MIN || top < INT_MIN) return false;
  const int64_t pad = std::max({-left, -top, left + s - image.cols, top + s - image.rows});
  cv::Mat region;
  if (pad < 1) {
    region = image(cv::Rect(int(left), int(top), int(s), int(s)));
  } else {
    // The same pixels as the square of a copy with a black border of `pad`
    // on every side, without copying the whole image.
    region = cv::Mat(int(s), int(s), image.type(), cv::Scalar::all(0));
    const int64_t x0 = std::max<int64_t>(left, 0), y0 = std::max<int64_t>(top, 0);
    const int64_t x1 = std::min<int64_t>(left + s, image.cols), y1 = std::min<int64_t>(top + s, image.rows);
    if (x1 > x0 && y1 > y0) {
      cv::Rect from(int(x0), int(y0), int(x1 - x0), int(y1 - y0));
      image(from).copyTo(region(cv::Rect(int(x0 - left), int(y0 - top), from.width, from.height)));
    }
  }
  out.side = int(s);
  out.left = int(left);
  out.top = int(top);
  cv::resize(region, out.pixels, cv::Size(n, n), 0, 0, cv::INTER_LINEAR);
  return true;
}

}  // namespace oculen
