// Normal and masked-face features from aligned faces.
#include <opencv2/dnn.hpp>
#include <stdexcept>

#include "cascade.h"
#include "face_steps.h"

namespace oculen {

// Turns each found face into one feature record: align by five or two points, black out the lower
// half for the masked kind, run the network, write the record at the face's index. The points must
// already be in the face records, and `features` must have room for `count` records.
void BlackOutLowerHalf(cv::Mat& aligned) { aligned.rowRange(56, kAlignedSide).setTo(cv::Scalar::all(0)); }

void ExtractFeatures(Network& net, FeatureKind kind, Alignment alignment, const cv::Mat& image, int count,
                     const QVFACEINFOEX* faces, uint8_t* features) {
  const char* output = kind == FeatureKind::Normal ? kRecognitionOutput : kMaskRecognitionOutput;
  for (int i = 0; i < count; ++i) {
    cv::Mat aligned;
    if (alignment == Alignment::FivePoints) {
      cv::Point2f points[5];
      FivePoints(faces[i], points);
      aligned = AlignFivePoints(image, points);
    } else {
      cv::Point2f points[2];
      TwoPoints(faces[i], points);
      aligned = AlignTwoPoints(image, points);
    }
    if (kind == FeatureKind::Masked) BlackOutLowerHalf(aligned);
    // Swaps blue and red, and maps 0 to 255 onto about -0.996 to 0.996.
    cv::Mat blob =
        cv::dnn::blobFromImage(aligned, kPixelScale, cv::Size(), cv::Scalar::all(kPixelMean), true, false, CV_32F);
    net.net.setInput(blob, "", 1.0, cv::Scalar());
    cv::Mat out = net.net.forward(output);
    // Checked before the raw pointer is read; a throw here leaves the records of earlier faces
    // written.
    if (out.total() < kFeatureValues || out.type() != CV_32F) throw std::runtime_error("feature size");
    WriteFeature(kind, out.ptr<float>(), features + kFeatureSize * size_t(i));
  }
}

}  // namespace oculen
