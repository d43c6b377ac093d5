// The cascade end to end, and the face records it fills.
#include <algorithm>
#include <cmath>

#include "cascade.h"

namespace oculen {

// Runs the three stages in order, each on the survivors of the one before, and stops once none are
// left. FillRecord then turns one float box into the integer record, keeping its position, size
// and five points within the image.
std::vector<FaceBox> DetectBoxes(FaceDetector& detector, const cv::Mat& image) {
  std::vector<FaceBox> boxes = Propose(detector.stages[0], image);
  if (!boxes.empty()) boxes = Refine(detector.stages[1], 1, image, boxes);
  if (!boxes.empty()) boxes = Refine(detector.stages[2], 2, image, boxes);
  return boxes;
}

void FillRecord(const FaceBox& box, int width, int height, QVFACEINFOEX& face) {
  auto clamp = [](int v, int limit) { return std::clamp(v, 0, limit); };
  face.x = clamp(TruncToInt(box.x1), width);
  face.y = clamp(TruncToInt(box.y1), height);
  int w = TruncToInt(double(box.x2) - double(box.x1));
  int h = TruncToInt(double(box.y2) - double(box.y1));
  if (w < 0) w = 0;
  if (h < 0) h = 0;
  // x may equal the image's width, which leaves 0 here; x + width never passes the right edge.
  if (w > width - face.x) w = width - face.x;
  if (h > height - face.y) h = height - face.y;
  face.width = w;
  face.height = h;
  face.pointCount = 5;
  for (int i = 0; i < 5; ++i) {
    face.pointX[i] = clamp(TruncToInt(box.points[2 * i]), width);
    face.pointY[i] = clamp(TruncToInt(box.points[2 * i + 1]), height);
  }
  // Measured between the clamped integer points 0 and 1, so a point moved to the edge changes the
  // distance: offsets 30 and 40 give 50.
  const double dx = double(face.pointX[0]) - face.pointX[1], dy = double(face.pointY[0]) - face.pointY[1];
  face.eyeDistance = TruncToInt(std::sqrt(dy * dy + dx * dx));
}

}  // namespace oculen
