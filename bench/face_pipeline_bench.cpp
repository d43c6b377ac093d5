// The face pipeline per 640 x 480 frame with the test networks: detection
// (cascade and two-point landmarks), alignment, feature extraction; and one
// gallery search over 10,000 features.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <random>

#include "cascade.h"
#include "face_steps.h"
#include "model_folder.h"
#include "netkit.h"
#include "oculen.h"

namespace {

namespace fs = std::filesystem;

// Times the steps of the face engine separately on drawn frames, with everything a step needs
// prepared before its loop. Tf and Caffe build networks from model blocks in memory, so detection,
// alignment and extraction need neither a model folder nor a key. The gallery search instead
// writes a folder and starts an engine object on it. Alignment and extraction use one fixed face
// record and so do not depend on what the detector finds.
oculen::Network Tf(const std::string& model, size_t block) {
  auto b = netkit::TestModelBlocks(model);
  oculen::Network n;
  oculen::ReadTfNetwork(std::vector<uint8_t>(b[block].begin(), b[block].end()), {}, n);
  return n;
}

// A network of this kind needs two blocks, 0 and 1, while Tf takes the single block its caller
// picks.
oculen::Network Caffe(const std::string& model) {
  auto b = netkit::TestModelBlocks(model);
  oculen::Network n;
  oculen::ReadCaffeNetwork(std::vector<uint8_t>(b[0].begin(), b[0].end()),
                           std::vector<uint8_t>(b[1].begin(), b[1].end()), {}, n);
  return n;
}

// Two faces for the test detector (white spots at level-0 cells (4, 4) and (20, 24)).
cv::Mat Frame(bool flood = false) {
  // With flood the background is already white, so the two squares change nothing.
  cv::Mat m(480, 640, CV_8UC3, cv::Scalar::all(flood ? 255 : 0));
  for (cv::Point p : {cv::Point(99, 99), cv::Point(399, 339)})
    m(cv::Rect(p.x, p.y, 12, 12)).setTo(cv::Scalar::all(255));
  return m;
}

void BM_DetectFrame(benchmark::State& state) {
  oculen::FaceDetector d;
  for (size_t i = 0; i < 3; ++i) d.stages[i] = Tf("FaceDetect", i);
  oculen::Network landmarks = Tf("FaceMaskAlign", 0);
  cv::Mat frame = Frame(state.range(0) == 1);
  QVFACEINFOEX faces[QV_MAX_FACES] = {};
  for (auto _ : state) {
    auto boxes = oculen::DetectBoxes(d, frame);
    // Records are filled for at most QV_MAX_FACES boxes, the size of the array; the counter below
    // reports the number before this cut.
    int n = std::min<int>(int(boxes.size()), QV_MAX_FACES);
    for (int i = 0; i < n; ++i) oculen::FillRecord(boxes[size_t(i)], frame.cols, frame.rows, faces[i]);
    oculen::TwoPointLandmarks(landmarks, frame, n, faces);
    state.counters["faces"] = double(boxes.size());
  }
}
// 0: two faces; 1: an all-white frame, every cell a candidate.
BENCHMARK(BM_DetectFrame)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Point i is (px[i], py[i]), the first being (95, 86). All seven lie inside the box, which spans x
// 65 to 162 and y 55 to 148.
QVFACEINFOEX DetectedFace() {
  QVFACEINFOEX f{};
  f.x = 65, f.y = 55, f.width = 97, f.height = 93;
  const int px[7] = {95, 134, 115, 100, 129, 74, 153}, py[7] = {86, 86, 105, 125, 125, 72, 131};
  for (int i = 0; i < 7; ++i) f.pointX[i] = px[i], f.pointY[i] = py[i];
  return f;
}

void BM_AlignFace(benchmark::State& state) {
  cv::Mat frame = Frame();
  QVFACEINFOEX f = DetectedFace();
  cv::Point2f points[5];
  oculen::FivePoints(f, points);
  for (auto _ : state) benchmark::DoNotOptimize(oculen::AlignFivePoints(frame, points));
}
BENCHMARK(BM_AlignFace)->Unit(benchmark::kMicrosecond);

void BM_ExtractFeature(benchmark::State& state) {
  oculen::Network net = Caffe("FaceRecog");
  cv::Mat frame = Frame();
  QVFACEINFOEX f = DetectedFace();
  uint8_t record[520];
  for (auto _ : state)
    oculen::ExtractFeatures(net, oculen::FeatureKind::Normal, oculen::Alignment::FivePoints, frame, 1, &f, record);
}
BENCHMARK(BM_ExtractFeature)->Unit(benchmark::kMicrosecond);

struct Folder {
  Folder() {
    std::string pattern = (fs::temp_directory_path() / "qvbench.XXXXXX").string();
    if (::mkdtemp(pattern.data())) path = pattern;
  }
  ~Folder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  std::string path;
};

void BM_SearchGallery(benchmark::State& state) {
  Folder folder;
  if (!qvmodel::WriteTestModelFolder(folder.path, qvmodel::NewModelKey())) {
    state.SkipWithError("cannot write the model folder");
    return;
  }
  Oculen engine;
  // This must come before qvInitAlg, as it would wipe whatever initialisation stores in the
  // object.
  std::memset(static_cast<void*>(&engine), 0, sizeof engine);
  if (engine.qvInitAlg(folder.path.c_str(), 15000) != 0) {
    state.SkipWithError("initialisation failed");
    return;
  }
  const int count = int(state.range(0));
  std::mt19937 gen(5);
  std::normal_distribution<float> dist;
  std::vector<uint8_t> gallery(size_t(count) * 520);
  std::vector<float> v(128);
  for (int i = 0; i < count; ++i) {
    for (float& x : v) x = dist(gen);
    // Records lie back to back, 520 bytes each: feature 3 starts at byte 1560.
    oculen::WriteFeature(oculen::FeatureKind::Normal, v.data(), &gallery[size_t(i) * 520]);
  }
  uint8_t probe[520];
  // The probe is a further random draw, not a copy of a gallery entry.
  for (float& x : v) x = dist(gen);
  oculen::WriteFeature(oculen::FeatureKind::Normal, v.data(), probe);
  // One feature for each person, which is why count is passed for both totals.
  std::vector<int> perPerson(size_t(count), 1);
  QVFACEINFOEX face{};
  for (auto _ : state) {
    // Cleared so that a result from the previous pass does not carry over into the next search.
    face.identified = 0;
    benchmark::DoNotOptimize(engine.qvSearchFeature(gallery.data(), count, perPerson.data(), count, 70, probe, &face));
  }
  engine.qvFreeAlg();
}
BENCHMARK(BM_SearchGallery)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
