// Feature extraction with the trained recognition network: one face of a
// 640 x 480 frame (alignment, network, record), on one thread and on the
// library's default threads. Needs the model folder the build names.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <random>
#include <vector>

#include <opencv2/core.hpp>

#include "oculen.h"

#ifndef QV_REAL_FACE_MODELS
#define QV_REAL_FACE_MODELS ""
#endif

namespace {

void BM_ExtractFeature(benchmark::State& state) {
  if (!std::filesystem::is_directory(QV_REAL_FACE_MODELS) || wqInitAlg(QV_REAL_FACE_MODELS) != 0) {
    state.SkipWithError("no trained model folder named at build time");
    return;
  }
  const int threads = cv::getNumThreads();
  if (state.range(0) == 1) cv::setNumThreads(1);
  std::vector<uint8_t> frame(640 * 480 * 3);
  std::mt19937 gen(5);
  for (auto& b : frame) b = static_cast<uint8_t>(gen());
  QVFACEINFOEX face{};
  const int points[5][2] = {{280, 200}, {360, 200}, {320, 245}, {288, 290}, {352, 290}};
  for (int i = 0; i < 5; ++i) face.pointX[i] = points[i][0], face.pointY[i] = points[i][1];
  std::vector<uint8_t> feature(QV_FACE_FEATURE_SIZE);
  for (auto _ : state) {
    int r = wqExtractFeatureRGB(frame.data(), 640, 480, &face, 1, nullptr, feature.data());
    benchmark::DoNotOptimize(r);
  }
  cv::setNumThreads(threads);
  wqFreeAlg();
}
// 1: one thread; 0: the library's default threads.
BENCHMARK(BM_ExtractFeature)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
