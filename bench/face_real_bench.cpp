// The face engine on a real 640 x 480 photo with the model folder of trained
// networks, on one core: detection alone, and detection plus the feature of
// every face found.
#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <filesystem>
#include <vector>

#include "oculen.h"

namespace {

struct Photo {
  cv::Mat frame;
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
    cv::resize(image(cv::Rect((image.cols - width) / 2, 0, width, image.rows)), p.frame, cv::Size(640, 480), 0, 0,
               cv::INTER_AREA);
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
  std::vector<QVFACEINFOEX> faces(QV_MAX_FACES);
  std::vector<uint8_t> out(size_t(QV_MAX_FACES) * size_t(wqGetFeatureSize()));
  int found = 0;
  for (auto _ : state) {
    int count = QV_MAX_FACES;
    if (wqDetectFaceRGB(p.frame.data, p.frame.cols, p.frame.rows, faces.data(), &count, nullptr) != 0) count = 0;
    found = std::min(count, QV_MAX_FACES);
    if (features && found > 0)
      wqExtractFeatureRGB(p.frame.data, p.frame.cols, p.frame.rows, faces.data(), found, nullptr, out.data());
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["faces"] = found;
}
// 0: detection; 1: detection and a feature of every face.
BENCHMARK(BM_RealFrame)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
