// The face engine through the library's exports: initialisation over
// generated model folders, the life cycle, matching and search.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>

#include "model_fixture.h"
#include "oculen.h"

using namespace facetest;
using oculen::ModelId;

namespace {

constexpr int kFeatureSize = 520;

// Every test starts and ends without the process-wide engine.
class FaceEngine : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    valid_ = new TempDir();
    key_ = qvmodel::NewModelKey();
    ASSERT_TRUE(qvmodel::WriteTestModelFolder(valid_->path(), key_));
  }
  static void TearDownTestSuite() {
    delete valid_;
    valid_ = nullptr;
  }
  void TearDown() override { wqFreeAlg(); }

  // A copy of the valid folder to break.
  static void CopyValid(const std::string& to) {
    fs::copy(valid_->path(), to, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  }
  static const std::string& Valid() { return valid_->path(); }

  static TempDir* valid_;
  static std::string key_;
};
TempDir* FaceEngine::valid_ = nullptr;
std::string FaceEngine::key_;

bool EngineReady() { return wqGetFeatureSize() != QV_FACE_NO_ENGINE; }

TEST_F(FaceEngine, ValidFolderInitialises) {
  char version[40];
  std::memset(version, 'x', sizeof version);
  EXPECT_EQ(wqGetAlgVersion(version), 0);
  EXPECT_STREQ(version, "Pellorin_FaceAPI_V5.3.1.20200304");
  EXPECT_EQ(version[33], 'x');

  EXPECT_EQ(wqGetFeatureSize(), 12);
  ASSERT_EQ(wqInitAlg(Valid().c_str()), 0);
  EXPECT_EQ(wqGetFeatureSize(), 520);
  // A second initialisation replaces the engine (the leak checker watches the first).
  ASSERT_EQ(wqInitAlg(Valid().c_str()), 0);
  EXPECT_EQ(wqGetFeatureSize(), 520);
  EXPECT_EQ(wqFreeAlg(), 0);
  EXPECT_EQ(wqFreeAlg(), 12);
  EXPECT_EQ(wqGetFeatureSize(), 12);
}

TEST_F(FaceEngine, EveryBrokenFolderAnswersTheFirstFailingModelsCode) {
  // A graph whose output has another name than the engine runs forward to.
  auto misnamed = [] {
    netkit::TfGraph g;
    std::string flat = g.PoolFlat("features", g.Placeholder("input_image", {-1, 24, 24, 3}), 24, 3);
    g.Softmax("other/Softmax", g.Dense("other", flat, 3, 2, std::vector<float>(6, 0.f), {0.f, 1.f}));
    return g.Serialize();
  };
  // A stage-2 graph that cannot take the 24 x 24 crop it is primed with.
  auto wrongStage2 = [] {
    netkit::TfGraph g;
    std::string flat = g.PoolFlat("features", g.Placeholder("input_image", {-1, 48, 48, 3}), 48, 3);
    g.Softmax("cls_fc/Softmax", g.Dense("cls_fc", flat, 3, 2, std::vector<float>(6, 0.f), {0.f, 1.f}));
    g.Dense("bbox_fc", flat, 3, 4, std::vector<float>(12, 0.f), std::vector<float>(4, 0.f));
    return g.Serialize();
  };
  struct Case {
    const char* what;
    std::function<void(const std::string& folder)> breakIt;
    int code;
  };
  auto missing = [](ModelId id) { return [id](const std::string& f) { fs::remove(ModelFile(f, id)); }; };
  auto blocks = [](ModelId id, std::function<std::vector<std::string>()> make) {
    return [id, make](const std::string& f) { WriteBlocks(ModelFile(f, id), make(), key_); };
  };
  const Case cases[] = {
      {"no model file at all",
       [](const std::string& f) {
         for (const auto& m : oculen::kModels) fs::remove(oculen::ModelPath(f.c_str(), m));
       },
       24},
      {"FaceDetect missing", missing(ModelId::FaceDetect), 24},
      {"FaceQuality missing", missing(ModelId::FaceQuality), 25},
      {"FaceRecog missing", missing(ModelId::FaceRecog), 26},
      {"LivenessDetect missing", missing(ModelId::LivenessDetect), 24},
      {"FaceMaskDetect missing", missing(ModelId::FaceMaskDetect), 25},
      {"FaceMaskAlign missing", missing(ModelId::FaceMaskAlign), 25},
      {"FaceMaskRecog missing", missing(ModelId::FaceMaskRecog), 26},
      {"FaceRecog and FaceMaskAlign missing: the earlier wins",
       [](const std::string& f) {
         fs::remove(ModelFile(f, ModelId::FaceRecog));
         fs::remove(ModelFile(f, ModelId::FaceMaskAlign));
       },
       26},
      {"key file missing", [](const std::string& f) { fs::remove(f + "/" + oculen::kModelKeyFile); }, 24},
      {"another key", [](const std::string& f) { qvmodel::WriteKeyFile(f, qvmodel::NewModelKey()); }, 24},
      {"FaceQuality tag QV_V5.1",
       [](const std::string& f) {
         auto bytes = ReadBytes(ModelFile(f, ModelId::FaceQuality));
         bytes[6] = '1';
         oculen::SetCheckByte(bytes);
         WriteBytes(ModelFile(f, ModelId::FaceQuality), bytes);
       },
       25},
      {"FaceRecog of zero length", [](const std::string& f) { WriteBytes(ModelFile(f, ModelId::FaceRecog), {}); },
       26},
      {"FaceRecog blocks that do not parse", blocks(ModelId::FaceRecog, [] {
         return std::vector<std::string>{"layer { this is not", std::string(1000, '\x55')};
       }),
       26},
      {"FaceMaskRecog weights that do not parse", blocks(ModelId::FaceMaskRecog, [] {
         auto good = netkit::TestModelBlocks("FaceMaskRecog");
         return std::vector<std::string>{good[0], good[1].substr(0, good[1].size() / 2)};
       }),
       26},
      {"FaceMaskRecog with the other recogniser's output name", blocks(ModelId::FaceMaskRecog, [] {
         return netkit::TestModelBlocks("FaceRecog");
       }),
       26},
      {"LivenessDetect graph of garbage", blocks(ModelId::LivenessDetect, [] {
         return std::vector<std::string>{std::string(1000, '\x55'), netkit::TestModelBlocks("LivenessDetect")[1]};
       }),
       24},
      {"FaceMaskDetect empty graph", blocks(ModelId::FaceMaskDetect, [] { return std::vector<std::string>{""}; }),
       25},
      {"FaceQuality without its output", blocks(ModelId::FaceQuality, [&] { return std::vector<std::string>{misnamed()}; }),
       25},
      {"FaceMaskAlign with the quality network", blocks(ModelId::FaceMaskAlign, [] {
         return netkit::TestModelBlocks("FaceQuality");
       }),
       25},
      {"FaceDetect stage 2 that fails its first pass", blocks(ModelId::FaceDetect, [&] {
         auto good = netkit::TestModelBlocks("FaceDetect");
         return std::vector<std::string>{good[0], wrongStage2(), good[2]};
       }),
       24},
      {"FaceDetect with two blocks", blocks(ModelId::FaceDetect, [] {
         auto good = netkit::TestModelBlocks("FaceDetect");
         return std::vector<std::string>{good[0], good[1]};
       }),
       24},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    CopyValid(dir.path());
    c.breakIt(dir.path());
    // Ready before, so the failure must also remove the earlier engine.
    ASSERT_EQ(wqInitAlg(Valid().c_str()), 0);
    EXPECT_EQ(wqInitAlg(dir.path().c_str()), c.code);
    EXPECT_FALSE(EngineReady());
    int count = 5;
    EXPECT_EQ(wqDetectFaceRGB(nullptr, 0, 0, nullptr, &count, nullptr), 12);
    EXPECT_EQ(count, 5);
  }
}

TEST_F(FaceEngine, WithoutEngineEveryFunctionAnswers12) {
  uint8_t image[3 * 4 * 4] = {};
  QVFACEINFOEX faces[2];
  std::memset(faces, 0x5A, sizeof faces);
  uint8_t features[2 * kFeatureSize];
  std::memset(features, 0x33, sizeof features);
  int count = 1;
  float score = -7;
  const std::pair<const char*, std::function<int()>> calls[] = {
      {"wqDetectFaceRGB", [&] { return wqDetectFaceRGB(image, 4, 4, faces, &count, features); }},
      {"wqFaceQualityRGB", [&] { return wqFaceQualityRGB(image, 4, 4, &count, faces); }},
      {"wqGetFeatureSize", [] { return wqGetFeatureSize(); }},
      {"wqExtractFeatureRGB", [&] { return wqExtractFeatureRGB(image, 4, 4, faces, 1, nullptr, features); }},
      {"wqMatchFeature", [&] { return wqMatchFeature(features, features, &score); }},
      {"wqVisLivenessDetect", [&] { return wqVisLivenessDetect(image, 4, 4, 1, faces); }},
      {"wqNirLivenessDetect", [&] { return wqNirLivenessDetect(image, 4, 4, 1, faces); }},
      {"wqFaceMaskRGB", [&] { return wqFaceMaskRGB(image, 4, 4, 1, faces); }},
      {"wqMaskExtractFeatureRGB", [&] { return wqMaskExtractFeatureRGB(image, 4, 4, faces, 1, nullptr, features); }},
      {"wqMaskMatchFeature", [&] { return wqMaskMatchFeature(features, features, &score); }},
      {"wqMaskExtractFeature4RegRGB",
       [&] { return wqMaskExtractFeature4RegRGB(image, 4, 4, faces, 1, nullptr, features); }},
      {"wqFreeAlg", [] { return wqFreeAlg(); }},
  };
  for (const auto& [name, call] : calls) EXPECT_EQ(call(), 12) << name;
  EXPECT_EQ(count, 1);
  EXPECT_EQ(score, -7);
  EXPECT_EQ(faces[1].quality, 0x5A5A5A5A);
  EXPECT_EQ(features[kFeatureSize], 0x33);
}

// A black image with 12 x 12 white spots: the test detector finds a face at
// each spot placed at (39 + 15 c, 39 + 15 r) for even level-0 cells (r, c).
std::vector<uint8_t> Spots(int width, int height, const std::vector<std::pair<int, int>>& cells, uint8_t back = 0) {
  std::vector<uint8_t> image(size_t(width) * size_t(height) * 3, back);
  for (auto [r, c] : cells)
    for (int y = 39 + 15 * r; y < 51 + 15 * r; ++y)
      std::memset(&image[(size_t(y) * size_t(width) + size_t(39 + 15 * c)) * 3], 255, 36);
  return image;
}

std::vector<int> BoxOf(const QVFACEINFOEX& f) { return {f.x, f.y, f.width, f.height}; }
std::vector<int> LandmarksOf(const QVFACEINFOEX& f) { return {f.pointX[5], f.pointY[5], f.pointX[6], f.pointY[6]}; }

TEST_F(FaceEngine, DetectionThroughTheExports) {
  ASSERT_EQ(wqInitAlg(Valid().c_str()), 0);
  auto image = Spots(640, 480, {{4, 4}, {20, 24}});
  std::vector<uint8_t> work(102400);
  QVFACEINFOEX faces[QV_MAX_FACES] = {};
  int count = 100;
  ASSERT_EQ(wqDetectFaceRGB(image.data(), 640, 480, faces, &count, work.data()), 0);
  ASSERT_EQ(count, 2);
  // The cascade's boxes (see the pipeline test); points 5 and 6 from the
  // square crop: side 97 at (65, 53), o x 98 + corner with o = 0.1, 0.2, 0.9, 0.8.
  EXPECT_EQ(BoxOf(faces[0]), std::vector<int>({65, 55, 97, 93}));
  EXPECT_EQ(LandmarksOf(faces[0]), std::vector<int>({74, 72, 153, 131}));
  EXPECT_EQ(BoxOf(faces[1]), std::vector<int>({365, 295, 97, 93}));
  EXPECT_EQ(LandmarksOf(faces[1]), std::vector<int>({374, 312, 453, 371}));
  EXPECT_EQ(faces[0].pointX[0], 95);
  EXPECT_EQ(faces[1].eyeDistance, 39);
  EXPECT_EQ(faces[2].pointCount, 0);

  // No face: 13, the count 0, no record written.
  std::memset(faces, 0x5A, sizeof faces);
  auto black = Spots(640, 480, {});
  count = 100;
  EXPECT_EQ(wqDetectFaceRGB(black.data(), 640, 480, faces, &count, work.data()), 13);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(faces[0].x, 0x5A5A5A5A);
}

TEST_F(FaceEngine, MoreThan100Faces) {
  ASSERT_EQ(wqInitAlg(Valid().c_str()), 0);
  // 101 spots four cells apart on 1280 x 480.
  std::vector<std::pair<int, int>> cells;
  for (int r = 0; r <= 24 && cells.size() < 101; r += 4)
    for (int c = 0; c <= 76 && cells.size() < 101; c += 4) cells.push_back({r, c});
  auto image = Spots(1280, 480, cells);
  QVFACEINFOEX faces[QV_MAX_FACES + 1];
  std::memset(faces, 0x5A, sizeof faces);
  int count = 100;
  EXPECT_EQ(wqDetectFaceRGB(image.data(), 1280, 480, faces, &count, nullptr), 23);
  EXPECT_EQ(count, 101);
  for (int i = 0; i < QV_MAX_FACES; ++i) ASSERT_EQ(faces[i].pointCount, 5) << i;
  EXPECT_EQ(faces[QV_MAX_FACES].pointCount, 0x5A5A5A5A);
}

TEST_F(FaceEngine, ImagesThatCannotBeReadAreRefused) {
  ASSERT_EQ(wqInitAlg(Valid().c_str()), 0);
  std::vector<uint8_t> small(16 * 16 * 3, 255);
  QVFACEINFOEX faces[QV_MAX_FACES];
  std::memset(faces, 0x5A, sizeof faces);
  struct Case {
    const char* what;
    const uint8_t* image;
    int width, height;
  } cases[] = {
      {"no pixels", nullptr, 640, 480},
      {"zero width", small.data(), 0, 16},
      {"negative height", small.data(), 16, -16},
      // Would need 30 GB: refused before a pixel is read.
      {"size beyond a buffer", small.data(), 100000, 100000},
      {"width x 3 overflows", small.data(), 0x40000000, 1},
  };
  std::vector<uint8_t> features(520, 0x33);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int count = 100;
    EXPECT_EQ(wqDetectFaceRGB(c.image, c.width, c.height, faces, &count, nullptr), 13);
    EXPECT_EQ(count, 0);
    int one = 1;
    EXPECT_EQ(wqFaceQualityRGB(c.image, c.width, c.height, &one, faces), 32);
    EXPECT_EQ(wqFaceMaskRGB(c.image, c.width, c.height, 1, faces), 32);
    EXPECT_EQ(wqVisLivenessDetect(c.image, c.width, c.height, 1, faces), 32);
    EXPECT_EQ(wqExtractFeatureRGB(c.image, c.width, c.height, faces, 1, nullptr, features.data()), 32);
  }
  EXPECT_EQ(faces[0].quality, 0x5A5A5A5A);
  EXPECT_EQ(features[0], 0x33);
  int count = 1;
  EXPECT_EQ(wqDetectFaceRGB(small.data(), 16, 16, nullptr, &count, nullptr), 13);
  EXPECT_EQ(wqDetectFaceRGB(small.data(), 16, 16, faces, nullptr, nullptr), 13);
  EXPECT_EQ(wqFaceQualityRGB(small.data(), 16, 16, nullptr, faces), 32);
  count = 1;
  EXPECT_EQ(wqFaceQualityRGB(small.data(), 16, 16, &count, nullptr), 32);
  EXPECT_EQ(wqNirLivenessDetect(small.data(), 16, 16, 1, nullptr), 32);
  EXPECT_EQ(wqExtractFeatureRGB(small.data(), 16, 16, faces, 1, nullptr, nullptr), 32);
}

TEST_F(FaceEngine, ScoresOfDetectedFaces) {
  ASSERT_EQ(wqInitAlg(Valid().c_str()), 0);
  auto image = Spots(640, 480, {{4, 4}, {4, 30}, {20, 24}});
  QVFACEINFOEX faces[QV_MAX_FACES] = {};
  int count = 100;
  ASSERT_EQ(wqDetectFaceRGB(image.data(), 640, 480, faces, &count, nullptr), 0);
  ASSERT_EQ(count, 3);
  QVFACEINFOEX before[3];
  std::memcpy(before, faces, sizeof before);
  // Count 0 changes nothing.
  int none = 0;
  EXPECT_EQ(wqFaceQualityRGB(image.data(), 640, 480, &none, faces), 0);
  EXPECT_EQ(wqVisLivenessDetect(image.data(), 640, 480, 0, faces), 0);
  EXPECT_EQ(wqNirLivenessDetect(image.data(), 640, 480, 0, faces), 0);
  EXPECT_EQ(wqFaceMaskRGB(image.data(), 640, 480, 0, faces), 0);
  EXPECT_EQ(std::memcmp(before, faces, sizeof before), 0);

  // The test networks' probabilities, truncated: 0.9005, 0.935, 0.915, 0.125.
  EXPECT_EQ(wqFaceQualityRGB(image.data(), 640, 480, &count, faces), 0);
  EXPECT_EQ(wqVisLivenessDetect(image.data(), 640, 480, count, faces), 0);
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(std::vector<int>({faces[i].quality, faces[i].liveness}), std::vector<int>({90, 93}));
  EXPECT_EQ(wqNirLivenessDetect(image.data(), 640, 480, count, faces), 0);
  EXPECT_EQ(wqFaceMaskRGB(image.data(), 640, 480, count, faces), 0);
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(std::vector<int>({faces[i].liveness, faces[i].maskScore}), std::vector<int>({91, 12}));
  EXPECT_EQ(faces[2].trackId, 0);  // not theirs to write

  // A box reaching past the image's edges is clipped (quality) or bordered (mask).
  QVFACEINFOEX edge = faces[0];
  edge.x = 600, edge.y = -30;
  edge.quality = edge.maskScore = -7;
  int one = 1;
  EXPECT_EQ(wqFaceQualityRGB(image.data(), 640, 480, &one, &edge), 0);
  EXPECT_EQ(wqFaceMaskRGB(image.data(), 640, 480, 1, &edge), 0);
  EXPECT_EQ(std::vector<int>({edge.quality, edge.maskScore}), std::vector<int>({90, 12}));
  // A box wholly outside has no quality crop: the step fails.
  edge.x = 5000;
  EXPECT_EQ(wqFaceQualityRGB(image.data(), 640, 480, &one, &edge), 32);

  // Features: 520 bytes a face, at 520 i; normal and masked tags.
  std::vector<uint8_t> features(4 * 520, 0x33);
  EXPECT_EQ(wqExtractFeatureRGB(image.data(), 640, 480, faces, 3, nullptr, features.data()), 0);
  EXPECT_EQ(features[3 * 520], 0x33);
  float score = 0;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(std::memcmp(&features[size_t(i) * 520], "QV_V5.0", 7), 0);
    EXPECT_EQ(wqMatchFeature(&features[size_t(i) * 520], &features[size_t(i) * 520], &score), 0);
    EXPECT_NEAR(score, 1.0, 1e-6);
  }
  EXPECT_EQ(wqMaskExtractFeatureRGB(image.data(), 640, 480, faces, 1, nullptr, &features[0]), 0);
  EXPECT_EQ(wqMaskExtractFeature4RegRGB(image.data(), 640, 480, faces, 1, nullptr, &features[520]), 0);
  EXPECT_EQ(std::memcmp(&features[0], "QV_V5.1", 7), 0);
  EXPECT_EQ(wqMaskMatchFeature(&features[0], &features[520], &score), 0);
  EXPECT_EQ(wqMatchFeature(&features[0], &features[520], &score), 17);
}

// Features written here independently of the library.
std::vector<uint8_t> Feature(const std::vector<float>& values, const char* tag = "QV_V5.0") {
  std::vector<uint8_t> f(kFeatureSize, 0);
  std::memcpy(f.data(), tag, 7);
  for (size_t i = 0; i < values.size() && i < 128; ++i) std::memcpy(&f[8 + 4 * i], &values[i], 4);
  uint8_t x = 0;
  for (size_t i = 0; i < f.size(); ++i)
    if (i != 7) x ^= f[i];
  f[7] = x;
  return f;
}

// A feature whose match with Feature({1}) scores `score`.
std::vector<uint8_t> Scoring(double score, const char* tag = "QV_V5.0") {
  double c = 2 * score - 1;
  return Feature({float(c), float(std::sqrt(1 - c * c))}, tag);
}

TEST_F(FaceEngine, MatchingScoresAndRefusals) {
  ASSERT_EQ(wqInitAlg(Valid().c_str()), 0);
  std::vector<float> v(128);
  for (size_t i = 0; i < v.size(); ++i) v[i] = float(i % 7) - 3.f;
  std::vector<float> negated = v, orthogonal(128, 0.f);
  for (float& x : negated) x = -x;
  orthogonal[1] = 1;  // v[1] is -2, v[0] is -3: make it orthogonal below
  orthogonal[0] = -2.f / 3.f;
  const auto a = Feature(v), b = Feature(negated), o = Feature(orthogonal);
  struct Case {
    const char* what;
    std::vector<uint8_t> f1, f2;
    double score;
  } cases[] = {
      {"itself", a, a, 1.0},
      {"negated", a, b, 0.0},
      {"orthogonal", a, o, 0.5},
  };
  for (const Case& c : cases) {
    float score = -1;
    EXPECT_EQ(wqMatchFeature(c.f1.data(), c.f2.data(), &score), 0) << c.what;
    EXPECT_NEAR(score, c.score, 1e-6) << c.what;
  }
  // Any flipped bit, or a feature of the other kind: 17, score untouched.
  for (size_t bit : {0u, 7u * 8, 8u * 8 + 3, 519u * 8 + 7}) {
    auto bad = a;
    bad[bit / 8] ^= uint8_t(1u << (bit % 8));
    float score = -1;
    EXPECT_EQ(wqMatchFeature(a.data(), bad.data(), &score), 17) << bit;
    EXPECT_EQ(wqMatchFeature(bad.data(), a.data(), &score), 17) << bit;
    EXPECT_EQ(score, -1);
  }
  // A vector without a direction has no cosine: 17, not a NaN score.
  const auto zero = Feature({}), inf = Feature({std::numeric_limits<float>::infinity()});
  for (const auto* other : {&zero, &inf}) {
    float score = -1;
    EXPECT_EQ(wqMatchFeature(a.data(), other->data(), &score), 17);
    EXPECT_EQ(wqMatchFeature(other->data(), other->data(), &score), 17);
    EXPECT_EQ(score, -1);
  }
  const auto masked = Feature(v, "QV_V5.1");
  float score = -1;
  EXPECT_EQ(wqMatchFeature(masked.data(), masked.data(), &score), 17);
  EXPECT_EQ(wqMaskMatchFeature(a.data(), a.data(), &score), 17);
  EXPECT_EQ(score, -1);
  EXPECT_EQ(wqMaskMatchFeature(masked.data(), masked.data(), &score), 0);
  EXPECT_NEAR(score, 1.0, 1e-6);
}

// An engine of the caller's own, as the class offers it.
struct OwnEngine {
  explicit OwnEngine(const std::string& folder, int galleryMax) {
    std::memset(static_cast<void*>(engine.get()), 0, sizeof(Oculen));
    result = engine->qvInitAlg(folder.c_str(), galleryMax);
  }
  ~OwnEngine() { engine->qvFreeAlg(); }
  std::unique_ptr<Oculen> engine = std::make_unique<Oculen>();
  int result;
};

TEST_F(FaceEngine, OwnEngineLifeCycle) {
  OwnEngine own(Valid(), 10);
  ASSERT_EQ(own.result, 0);
  Oculen& e = *own.engine;
  EXPECT_EQ(e.qvGetFeatureSize(), 520);
  EXPECT_EQ(e.galleryMax, 10);
  ASSERT_NE(e.searchRings, nullptr);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(e.searchRings[i][(10 + 1) * 3 - 1], 0);
  // The process-wide engine is another object.
  EXPECT_EQ(wqGetFeatureSize(), 12);
  EXPECT_EQ(e.qvFreeAlg(), 0);
  EXPECT_EQ(e.qvGetFeatureSize(), 0);
  EXPECT_EQ(e.detector, nullptr);
  EXPECT_EQ(e.searchRings, nullptr);
  EXPECT_EQ(e.qvFreeAlg(), 0);

  TempDir broken;
  CopyValid(broken.path());
  fs::remove(ModelFile(broken.path(), ModelId::FaceMaskAlign));
  EXPECT_EQ(e.qvInitAlg(broken.path().c_str(), 10), 25);
  EXPECT_EQ(e.recognitionNet, nullptr);
  EXPECT_EQ(e.qvFaceQuality4Register(nullptr, 0, 0, 2, nullptr), 15);
}

TEST_F(FaceEngine, SearchDecidesOverFrames) {
  OwnEngine own(Valid(), 15000);
  ASSERT_EQ(own.result, 0);
  Oculen& e = *own.engine;
  const auto probe = Feature({1.f});
  auto gallery = [](std::vector<std::vector<uint8_t>> people) {
    std::vector<uint8_t> g;
    for (auto& p : people) g.insert(g.end(), p.begin(), p.end());
    return g;
  };
  const int perPerson[5] = {1, 1, 1, 1, 1};
  QVFACEINFOEX face{};
  face.trackId = 7;

  // One score of 0.85 decides at once.
  auto g = gallery({Scoring(0.5), Scoring(0.8505), Scoring(0.6)});
  EXPECT_EQ(e.qvSearchFeature(g.data(), 3, perPerson, 3, 70, probe.data(), &face), 0);
  EXPECT_EQ(face.identified, 1);
  EXPECT_EQ(face.galleryIndex, 1);
  EXPECT_EQ(face.matchScore, 85);
  // An identified face is left alone.
  EXPECT_EQ(e.qvSearchFeature(g.data(), 3, perPerson, 3, 70, probe.data(), &face), 0);

  // Person 4 at 0.70, 0.75, 0.72 with threshold 70: decided on the third frame.
  face = QVFACEINFOEX{};
  face.trackId = 107;  // shares ring 7
  const double person4[3] = {0.7005, 0.7505, 0.7205};
  for (int frame = 0; frame < 3; ++frame) {
    auto gf = gallery({Scoring(0.5), Scoring(0.6), Scoring(0.5), Scoring(0.65), Scoring(person4[frame])});
    int r = e.qvSearchFeature(gf.data(), 5, perPerson, 5, 70, probe.data(), &face);
    EXPECT_EQ(r, frame < 2 ? -1 : 0) << frame;
  }
  EXPECT_EQ(face.identified, 1);
  EXPECT_EQ(face.galleryIndex, 4);
  EXPECT_EQ(face.matchScore, 72);

  // Nobody reaches the threshold: undecided four times, then not found.
  face = QVFACEINFOEX{};
  auto low = gallery({Scoring(0.6005), Scoring(0.6005)});
  for (int frame = 0; frame < 5; ++frame)
    EXPECT_EQ(e.qvSearchFeature(low.data(), 2, perPerson, 2, 70, probe.data(), &face), frame < 4 ? -1 : -2);
  EXPECT_EQ(face.identified, 0);
  EXPECT_EQ(face.matchScore, 60);

  // 0.79995 is 79 once truncated: no decision at once, 237 >= 210 on the third frame.
  face = QVFACEINFOEX{};
  face.trackId = -93;  // slot 7 as well
  auto near = gallery({Scoring(0.5), Scoring(0.79995)});
  for (int frame = 0; frame < 3; ++frame)
    EXPECT_EQ(e.qvSearchFeature(near.data(), 2, perPerson, 2, 70, probe.data(), &face), frame < 2 ? -1 : 0);
  EXPECT_EQ(std::vector<int>({face.identified, face.galleryIndex, face.matchScore}), std::vector<int>({1, 1, 79}));
  EXPECT_EQ(e.searchRings[7][3 + 1], 79);

  // Over the gallery maximum, before anything changes.
  face = QVFACEINFOEX{};
  EXPECT_EQ(e.qvSearchFeature(low.data(), 15001, perPerson, 2, 70, probe.data(), &face), -3);
  EXPECT_EQ(e.qvSearchFeature(low.data(), 2, perPerson, 15001, 70, probe.data(), &face), -3);
  EXPECT_EQ(e.searchRings[7][0], 0);

  // Per-person counts that claim more records than the gallery holds: only
  // the gallery's records are read (the sanitizer would see a read past it).
  const int greedy[2] = {1, 1000};
  auto two = gallery({Scoring(0.5), Scoring(0.9)});
  EXPECT_EQ(e.qvSearchFeature(two.data(), 2, greedy, 2, 70, probe.data(), &face), 0);
  EXPECT_EQ(face.galleryIndex, 1);
}

TEST_F(FaceEngine, EnrolmentQuality) {
  OwnEngine own(Valid(), 10);
  ASSERT_EQ(own.result, 0);
  Oculen& e = *own.engine;
  QVFACEINFOEX faces[2] = {};
  EXPECT_EQ(e.qvFaceQuality4Register(nullptr, 0, 0, 2, faces), 15);
  EXPECT_EQ(e.qvFaceQuality4Register(nullptr, 0, 0, 0, faces), 15);
  // Network quality 90 (0.9005); a flat face is not sharp: 90 x 0.8 = 72.
  faces[0].x = 100, faces[0].y = 100, faces[0].width = 120, faces[0].height = 120;
  std::vector<uint8_t> flat(320 * 320 * 3, 128);
  EXPECT_EQ(e.qvFaceQuality4Register(flat.data(), 320, 320, 1, faces), 72);
  EXPECT_EQ(faces[0].quality, 90);
  // Grey noise has strong edges everywhere.
  std::vector<uint8_t> sharp(320 * 320 * 3);
  uint32_t state = 12345;
  for (size_t i = 0; i < sharp.size(); i += 3) {
    state = state * 1103515245u + 12345u;
    sharp[i] = sharp[i + 1] = sharp[i + 2] = uint8_t(state >> 24);
  }
  EXPECT_EQ(e.qvFaceQuality4Register(sharp.data(), 320, 320, 1, faces), 90);
  // No image, or a face wholly outside it: the quality step fails.
  EXPECT_EQ(e.qvFaceQuality4Register(nullptr, 320, 320, 1, faces), 32);
  faces[0].x = 400;
  EXPECT_EQ(e.qvFaceQuality4Register(sharp.data(), 320, 320, 1, faces), 32);
}

TEST_F(FaceEngine, TrackingAcrossFrames) {
  OwnEngine own(Valid(), 10);
  ASSERT_EQ(own.result, 0);
  Oculen& e = *own.engine;
  QVFACEINFOEX faces[QV_MAX_FACES];
  std::memset(faces, 0, sizeof faces);
  int count = 0;
  // First frame: no assignment; record 0 is the empty record where detection,
  // landmarks and quality wrote nothing.
  auto first = Spots(640, 480, {{4, 4}, {20, 24}});
  ASSERT_EQ(e.qvTrackFace(first.data(), 640, 480, &count, faces), 0);
  ASSERT_EQ(count, 2);
  EXPECT_EQ(std::vector<int>({faces[0].trackId, faces[0].identified, faces[0].liveness, faces[0].galleryIndex,
                              faces[0].matchScore, faces[0].maskScore, faces[0].quality}),
            std::vector<int>({0, 0, -1, -1, -1, -1, 90}));
  EXPECT_EQ(BoxOf(faces[0]), std::vector<int>({65, 55, 97, 93}));
  EXPECT_EQ(faces[1].liveness, 0);  // the caller's
  // Each face starts a track of its own, with no person or score yet.
  EXPECT_EQ(std::vector<int>({faces[1].trackId, faces[1].identified, faces[1].galleryIndex, faces[1].matchScore}),
            std::vector<int>({1, 0, -1, -1}));

  // The second face has been identified since.
  faces[1].identified = 1, faces[1].galleryIndex = 3, faces[1].matchScore = 88;
  // Both move by two cells (30 pixels); a new face overlaps neither.
  auto second = Spots(640, 480, {{4, 6}, {10, 14}, {20, 26}});
  ASSERT_EQ(e.qvTrackFace(second.data(), 640, 480, &count, faces), 0);
  ASSERT_EQ(count, 3);
  EXPECT_EQ(std::vector<int>({faces[0].trackId, faces[1].trackId, faces[2].trackId}), std::vector<int>({0, 2, 1}));
  EXPECT_EQ(std::vector<int>({faces[2].identified, faces[2].galleryIndex, faces[2].matchScore}),
            std::vector<int>({1, 3, 88}));
  // The new face in the slot that held the identified one starts clear.
  EXPECT_EQ(std::vector<int>({faces[1].identified, faces[1].galleryIndex, faces[1].matchScore}),
            std::vector<int>({0, -1, -1}));
  EXPECT_EQ(e.previousCount, 2);
  EXPECT_EQ(e.currentCount, 3);

  // A frame without a face: 13, count 0; the previous frame is kept.
  auto black = Spots(640, 480, {});
  EXPECT_EQ(e.qvTrackFace(black.data(), 640, 480, &count, faces), 13);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(e.previous[2].trackId, 1);
  // A caller's count below 0 counts as a first frame.
  count = -4;
  ASSERT_EQ(e.qvTrackFace(first.data(), 640, 480, &count, faces), 0);
  EXPECT_EQ(faces[0].liveness, -1);
}

// Three faces in a first frame: three tracks, so a stranger who scores 0.62
// against an enrolled person stays undecided on each of them instead of the
// three scores summing up in one search ring.
TEST_F(FaceEngine, FacesOfAFirstFrameAreSearchedApart) {
  OwnEngine own(Valid(), 10);
  ASSERT_EQ(own.result, 0);
  Oculen& e = *own.engine;
  auto frame = Spots(640, 480, {{4, 4}, {4, 20}, {20, 12}});
  QVFACEINFOEX faces[QV_MAX_FACES] = {};
  int count = 0;
  ASSERT_EQ(e.qvTrackFace(frame.data(), 640, 480, &count, faces), 0);
  ASSERT_EQ(count, 3);
  EXPECT_EQ(std::vector<int>({faces[0].trackId, faces[1].trackId, faces[2].trackId}), std::vector<int>({0, 1, 2}));
  const auto probe = Feature({1.f});
  const auto enrolled = Scoring(0.6205);
  const int perPerson[1] = {1};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(e.qvSearchFeature(enrolled.data(), 1, perPerson, 1, 60, probe.data(), &faces[i]), -1) << i;
    EXPECT_EQ(faces[i].identified, 0) << i;
  }
}

// An enrolled face seen blurred (0.77, undecided) for two frames leaves; a
// stranger (0.59) enters one frame later and takes the id it held. The
// stranger's search starts afresh: undecided, then not found, never the
// enrolled person through the departed face's two scores.
TEST_F(FaceEngine, AStrangerTakingADepartedFacesIdIsSearchedAfresh) {
  struct Case {
    const char* what;
    std::vector<std::pair<int, int>> enrolledFrame, between, strangerFrame;
    int enrolled, stranger;  // their records in the first and last frame
  } cases[] = {
      // Ids start at 0 again after a frame without faces.
      {"after a frame without faces", {{4, 4}}, {}, {{20, 24}}, 0, 0},
      // The next id comes from the previous frame's largest, which the
      // enrolled face held the frame before.
      {"beside a face that stays", {{4, 4}, {20, 24}}, {{4, 6}}, {{4, 6}, {20, 24}}, 1, 1},
  };
  const auto probe = Feature({1.f});
  const auto blurred = Scoring(0.7705), stranger = Scoring(0.5905);
  const int perPerson[1] = {1};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    OwnEngine own(Valid(), 10);
    ASSERT_EQ(own.result, 0);
    Oculen& e = *own.engine;
    QVFACEINFOEX faces[QV_MAX_FACES] = {};
    int count = 0;
    auto first = Spots(640, 480, c.enrolledFrame), between = Spots(640, 480, c.between),
         last = Spots(640, 480, c.strangerFrame);
    ASSERT_EQ(e.qvTrackFace(first.data(), 640, 480, &count, faces), 0);
    const int departedId = faces[c.enrolled].trackId;
    for (int frame = 0; frame < 2; ++frame)
      EXPECT_EQ(e.qvSearchFeature(blurred.data(), 1, perPerson, 1, 70, probe.data(), &faces[c.enrolled]), -1);
    e.qvTrackFace(between.data(), 640, 480, &count, faces);
    ASSERT_EQ(count, int(c.between.size()));
    ASSERT_EQ(e.qvTrackFace(last.data(), 640, 480, &count, faces), 0);
    ASSERT_EQ(count, int(c.strangerFrame.size()));
    QVFACEINFOEX& face = faces[c.stranger];
    ASSERT_EQ(face.trackId, departedId);
    std::vector<int> answers;
    for (int frame = 0; frame < 5; ++frame)
      answers.push_back(e.qvSearchFeature(stranger.data(), 1, perPerson, 1, 70, probe.data(), &face));
    EXPECT_EQ(answers, std::vector<int>({-1, -1, -1, -1, -2}));
    EXPECT_EQ(face.identified, 0);
  }
}

}  // namespace
