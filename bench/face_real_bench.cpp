// The face engine on real 640 x 480 frames with the model folder of trained
// networks, on one core: detection alone, and detection plus the feature of
// every face found; a group photo with 3 faces and a close view of one face
// from it, as a terminal's camera sees its user.
#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <filesystem>
#include <vector>

#include "oculen.h"

namespace {

struct Photo {
  cv::Mat group;
  cv::Mat single;
  bool ready = false;
};

// The first sample photo cut to 4:3 and scaled to 640 x 480; the engine
// started on the folder of trained networks.
const Photo& Setup() {
  static Photo photo = [] {
    Photo p;
    cv::setNumThreads(1);
    if (!std::filesystem::exists(QV_FACE_MODELS_DIR "/networks.txt")) return p;
    cv::Mat image = cv::imread(QV_FACE_PHOTOS_DIR "/sample1.jpg", cv::IMREAD_COLOR);
    if (image.empty() || wqInitAlg(QV_FACE_MODELS_DIR) != 0) return p;
    int width = image.rows * 4 / 3;
    cv::resize(image(cv::Rect((image.cols - width) / 2, 0, width, image.rows)), p.group, cv::Size(640, 480), 0, 0,
               cv::INTER_AREA);
    // The middle face (about 240 pixels wide, centred at 933, 540) alone.
    p.single = image(cv::Rect(933 - 320, 540 - 240, 640, 480)).clone();
    p.ready = true;
    return p;
  }();
  return photo;
}

void BM_RealFrame(benchmark::State& state) {
  const Photo& p = Setup();
  if (!p.ready) {
    state.SkipWithError("no model folder of trained networks");
    return;
  }
  const bool features = state.range(0) == 1;
  const cv::Mat& frame = state.range(1) == 1 ? p.single : p.group;
  std::vector<QVFACEINFOEX> faces(QV_MAX_FACES);
  std::vector<uint8_t> out(size_t(QV_MAX_FACES) * size_t(wqGetFeatureSize()));
  int found = 0;
  for (auto _ : state) {
    int count = QV_MAX_FACES;
    if (wqDetectFaceRGB(frame.data, frame.cols, frame.rows, faces.data(), &count, nullptr) != 0) count = 0;
    found = std::min(count, QV_MAX_FACES);
    if (features && found > 0)
      wqExtractFeatureRGB(frame.data, frame.cols, frame.rows, faces.data(), found, nullptr, out.data());
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["faces"] = found;
}
// First: 0 detection, 1 detection and a feature of every face; second: 0 the
// group photo, 1 the one face.
BENCHMARK(BM_RealFrame)->ArgsProduct({{0, 1}, {0, 1}})->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
