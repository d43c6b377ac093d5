// The detection cascade, stage by stage, with the test networks: the
// proposal network fires where a white spot lies under the centre of its
// window, stages 2 and 3 answer fixed scores, regressions and key points.
#include "cascade.h"

#include <gtest/gtest.h>

#include <cstring>
#include <opencv2/dnn.hpp>

#include "pipeline_fixture.h"

using namespace oculen;
using namespace facetest;

namespace {

FaceBox Box(float x1, float y1, float x2, float y2, float score = 0.9f) {
  FaceBox b;
  b.x1 = x1, b.y1 = y1, b.x2 = x2, b.y2 = y2, b.score = score;
  return b;
}

std::vector<float> Coords(const FaceBox& b) { return {b.x1, b.y1, b.x2, b.y2}; }

TEST(CascadeMath, PyramidLevels) {
  struct Case {
    int width, height, minFace;
    size_t scales;
    std::vector<int> visited;
  } cases[] = {
      {640, 480, 45, 8, {0, 3, 6, 7}},
      {641, 481, 70, 6, {0, 3, 5}},
      {1280, 480, 45, 8, {0, 3, 6, 7}},  // not higher than 480
      {640, 1000, 45, 9, {0, 3, 6, 8}},  // not wider than 640; 640 x 0.266666 x 0.7937^8 = 26.9
      {90, 90, 45, 0, {}},               // 90 x 0.266666 < 24
      {91, 91, 45, 1, {0}},
      {0, 480, 45, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    EXPECT_EQ(MinFaceSize(c.width, c.height), c.minFace);
    auto scales = PyramidScales(c.width, c.height);
    EXPECT_EQ(scales.size(), c.scales);
    EXPECT_EQ(VisitedLevels(scales.size()), c.visited);
  }
  // Level 0 of 640 x 480: 24 x 0.7937^3 / 45 = 0.266666; ceil(170.67) x ceil(127.99).
  auto scales = PyramidScales(640, 480);
  EXPECT_NEAR(scales[0], 0.2666661, 1e-6);
  EXPECT_EQ(LevelSize(scales[0], 640, 480), cv::Size(171, 128));
}

TEST(CascadeMath, SuppressionKeepsOverlapsAtTheThreshold) {
  struct Case {
    const char* what;
    NmsKind kind;
    FaceBox second;
    size_t kept;
  } cases[] = {
      // 10 x 10 boxes; shifted by 3: 7 x 10 = 70 of the smaller 100 = 0.7.
      {"minimum exactly 0.7", NmsKind::Minimum, Box(3, 0, 12, 9, 0.8f), 2},
      {"minimum 0.8", NmsKind::Minimum, Box(2, 0, 11, 9, 0.8f), 1},
      {"minimum of a box inside", NmsKind::Minimum, Box(2, 2, 6, 6, 0.8f), 1},
      {"union of the same box inside", NmsKind::Union, Box(2, 2, 6, 6, 0.8f), 2},
      {"touching edges do not overlap", NmsKind::Union, Box(10, 0, 19, 9, 0.8f), 2},
  };
  for (const Case& c : cases) {
    auto kept = Suppress({Box(0, 0, 9, 9, 0.9f), c.second}, 0.7f, c.kind);
    EXPECT_EQ(kept.size(), c.kept) << c.what;
  }
  // 17 x 10 boxes shifted by 3: 140 / (170 + 170 - 140) = 0.7 exactly.
  EXPECT_EQ(Suppress({Box(0, 0, 16, 9), Box(3, 0, 19, 9)}, 0.7f, NmsKind::Union).size(), 2u);
  EXPECT_EQ(Suppress({Box(0, 0, 16, 9), Box(2, 0, 18, 9)}, 0.7f, NmsKind::Union).size(), 1u);
  // Highest score first; of equal scores the earlier one is kept.
  auto kept =
      Suppress({Box(0, 0, 9, 9, 0.5f), Box(1, 0, 10, 9, 0.9f), Box(1, 1, 10, 10, 0.9f), Box(50, 0, 59, 9, 0.7f)}, 0.7f,
               NmsKind::Union);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(Coords(kept[0]), Coords(Box(1, 0, 10, 9)));
  EXPECT_EQ(Coords(kept[1]), Coords(Box(50, 0, 59, 9)));
  EXPECT_TRUE(Suppress({}, 0.7f, NmsKind::Union).empty());
}

TEST(CascadeMath, RegressionsAndSquaring) {
  // Variances: W = H = 100; a = (e^(0.2 * 0.5) - 1) * 100 / 2 = 5.2585;
  // x moves by 0.1 * 0.2 * 100 = 2, y by 0.1 * -0.4 * 100 = -4, height by 0.
  FaceBox b = Box(10, 20, 109, 119);
  float reg[4] = {0.2f, -0.4f, 0.5f, 0.0f};
  std::copy(reg, reg + 4, b.regression);
  DecodeWithVariances(b);
  EXPECT_NEAR(b.x1, 10 + 2 - 5.25855f, 1e-4);
  EXPECT_NEAR(b.x2, 109 + 2 + 5.25855f, 1e-4);
  EXPECT_FLOAT_EQ(b.y1, 16);
  EXPECT_FLOAT_EQ(b.y2, 115);

  // Offsets in box units: W = 10, H = 20.
  b = Box(0, 0, 9, 19);
  float off[4] = {0.1f, -0.05f, 0.2f, 0.5f};
  std::copy(off, off + 4, b.regression);
  OffsetRegression(b);
  EXPECT_EQ(Coords(b), (std::vector<float>{1, -1, 11, 29}));

  struct Case {
    const char* what;
    FaceBox in;
    std::vector<float> out;
  } cases[] = {
      // W 10, H 20: x1 = 30 - 5 = 25, x2 = 25 + 19 = 44.
      {"wide side wins", Box(30, 40, 39, 59), {25, 40, 44, 59}},
      // W = H = 10: halves round away from zero (2.5 -> 3, not 2).
      {"half rounds up", Box(2.5f, 0.5f, 11.5f, 9.5f), {3, 1, 12, 10}},
      {"clamped at the left and top", Box(-5, -3, 14, 16), {0, 0, 19, 19}},
      {"clamped at the right and bottom", Box(90, 90, 119, 119), {90, 90, 99, 99}},
  };
  for (const Case& c : cases) {
    FaceBox s = c.in;
    Square(s, 100, 100);
    EXPECT_EQ(Coords(s), c.out) << c.what;
  }
  b = Box(-0.5f, 2.5f, 120.4f, 50.5f);
  RoundAndClamp(b, 100, 100);
  EXPECT_EQ(Coords(b), (std::vector<float>{0, 3, 99, 51}));
}

TEST(CascadeMath, CropsStayInsideTheImage) {
  struct Case {
    const char* what;
    FaceBox box;
    cv::Rect region;
  } cases[] = {
      {"inside, right and bottom excluded", Box(10.7f, 20.2f, 50.9f, 60.1f), {10, 20, 40, 40}},
      {"x1 past x2", Box(50, 20, 10, 60), {10, 20, 40, 40}},
      {"squared box starting right of the last column", Box(700, 10, 639, 60), {639, 10, 1, 50}},
      {"wholly outside", Box(700, 500, 800, 600), {}},
      {"no width", Box(30, 30, 30.5f, 60), {}},
      {"negative start", Box(-20, -10, 30, 40), {0, 0, 30, 40}},
  };
  for (const Case& c : cases) EXPECT_EQ(CropRegion(c.box, 640, 480), c.region) << c.what;
}

// The crops go into the network input without the library's blob maker: the
// planes must be the same bits, also for a region of a larger image.
TEST(CascadeMath, InputPlanesAreTheBlobOfTheCrop) {
  cv::Mat image(37, 53, CV_8UC3);
  cv::randu(image, 0, 256);
  image.at<cv::Vec3b>(0, 0) = {0, 255, 127};
  image.at<cv::Vec3b>(0, 1) = {128, 1, 254};
  for (const cv::Mat& pixels : {image, image(cv::Rect(5, 3, 24, 20))}) {
    cv::Mat want = cv::dnn::blobFromImage(pixels, kPixelScale, cv::Size(), cv::Scalar::all(kPixelMean), false,
                                          false, CV_32F);
    std::vector<float> got(want.total());
    ToPlanes(pixels, got.data());
    EXPECT_EQ(0, std::memcmp(got.data(), want.ptr<float>(), got.size() * sizeof(float))) << pixels.size();
  }
}

class Cascade : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { detector_ = new FaceDetector(TestDetector()); }
  static void TearDownTestSuite() {
    delete detector_;
    detector_ = nullptr;
  }
  static FaceDetector* detector_;
};
FaceDetector* Cascade::detector_ = nullptr;

// Two spots, at level-0 cells (4, 4) and (20, 24) of a 640 x 480 image, worked
// through every stage (s = 0.26666611, stage-1 regression 0.5, -0.5, 0.25, 0.25):
//  stage 1: anchor 0 of cell (4, 4) is 16 / s .. 40 / s = 60.0001 .. 150.0003
//    (W = 91.0002); a = (e^0.05 - 1) W / 2 = 2.3329, 0.1 x 0.5 x W = 4.5500:
//    x 62.2172 .. 156.8832, y 53.1172 .. 147.7832; squared (S = 95.666):
//    62, 53, 157, 148;
//  stage 2: regression (0.05, 0, 0.05, 0) x 96: 66.8, 53, 161.8, 148; squared 67, 53, 162, 148;
//  stage 3: points q x 96 + (67, 53) on that box; regression (-0.02, 0.02, 0, 0)
//    x 96: 65.08, 54.92, 162, 148; rounded 65, 55, 162, 148.
// The second spot is 300 pixels right and 240 down: everything moves with it.
TEST_F(Cascade, TwoSpotsGiveTheHandWorkedBoxes) {
  cv::Mat image = SpotImage(640, 480, {SpotForCell(4, 4), SpotForCell(20, 24)});
  auto s1 = Propose(detector_->stages[0], image);
  ASSERT_EQ(s1.size(), 2u);
  EXPECT_EQ(Coords(s1[0]), (std::vector<float>{62, 53, 157, 148}));
  EXPECT_EQ(Coords(s1[1]), (std::vector<float>{362, 293, 457, 388}));
  auto s2 = Refine(detector_->stages[1], 1, image, s1);
  ASSERT_EQ(s2.size(), 2u);
  EXPECT_EQ(Coords(s2[0]), (std::vector<float>{67, 53, 162, 148}));
  EXPECT_EQ(Coords(s2[1]), (std::vector<float>{367, 293, 462, 388}));
  EXPECT_FLOAT_EQ(s2[0].score, 0.905f);
  auto s3 = Refine(detector_->stages[2], 2, image, s2);
  ASSERT_EQ(s3.size(), 2u);
  EXPECT_EQ(Coords(s3[0]), (std::vector<float>{65, 55, 162, 148}));
  EXPECT_EQ(Coords(s3[1]), (std::vector<float>{365, 295, 462, 388}));
  const float points[10] = {95.8f, 86.6f, 134.2f, 86.6f, 115, 105.8f, 100.6f, 125, 129.4f, 125};
  for (int i = 0; i < 10; ++i) {
    EXPECT_NEAR(s3[0].points[i], points[i], 1e-3) << i;
    EXPECT_NEAR(s3[1].points[i], points[i] + (i % 2 ? 240 : 300), 1e-3) << i;
  }
  EXPECT_EQ(Coords(DetectBoxes(*detector_, image)[1]), Coords(s3[1]));

  QVFACEINFOEX face;
  std::memset(&face, 0x5A, sizeof face);
  FillRecord(s3[0], 640, 480, face);
  EXPECT_EQ(std::vector<int>({face.x, face.y, face.width, face.height, face.pointCount}),
            std::vector<int>({65, 55, 97, 93, 5}));
  EXPECT_EQ(std::vector<int>(face.pointX, face.pointX + 5), std::vector<int>({95, 134, 115, 100, 129}));
  EXPECT_EQ(std::vector<int>(face.pointY, face.pointY + 5), std::vector<int>({86, 86, 105, 125, 125}));
  EXPECT_EQ(face.eyeDistance, 39);
  EXPECT_EQ(face.pointX[5], 0x5A5A5A5A);  // not the cascade's
  EXPECT_EQ(face.quality, 0x5A5A5A5A);
}

// Stage 1 runs a copy of its network per level size; a level's candidates are
// those of the one network, whichever sizes ran before.
TEST_F(Cascade, LevelsOfEverySizeGiveTheOneNetworksCandidates) {
  cv::Mat image = SpotImage(640, 480, {SpotForCell(4, 4), SpotForCell(20, 24)});
  Network single = TestTf("FaceDetect", 0);
  const std::vector<float> scales = PyramidScales(640, 480);
  detector_->stages[0].bySize.clear();
  Propose(detector_->stages[0], image);
  EXPECT_EQ(detector_->stages[0].bySize.size(), VisitedLevels(scales.size()).size());
  for (int level : VisitedLevels(scales.size())) {
    auto want = ProposeLevel(single, image, scales[size_t(level)]);
    auto got = ProposeLevel(detector_->stages[0], image, scales[size_t(level)]);
    ASSERT_EQ(got.size(), want.size()) << level;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(Coords(got[i]), Coords(want[i])) << level;
      EXPECT_EQ(got[i].score, want[i].score) << level;
      EXPECT_EQ(std::vector<float>(got[i].regression, got[i].regression + 4),
                std::vector<float>(want[i].regression, want[i].regression + 4)) << level;
    }
  }
  EXPECT_EQ(detector_->stages[0].bySize.size(), VisitedLevels(scales.size()).size());
  // Images of many sizes keep a bounded number of copies.
  for (int side = 100; side < 300; side += 10) ProposeLevel(detector_->stages[0], image, side / 640.0f);
  EXPECT_EQ(detector_->stages[0].bySize.size(), 8u);
}

TEST_F(Cascade, ImagesWithoutAFace) {
  struct Case {
    const char* what;
    cv::Mat image;
  } cases[] = {
      {"black 640 x 480", SpotImage(640, 480, {})},
      {"white 90 x 90: no pyramid level", cv::Mat(90, 90, CV_8UC3, cv::Scalar::all(255))},
      {"spot under no tap", SpotImage(640, 480, {{20, 20}}, 6)},
  };
  for (const Case& c : cases) EXPECT_TRUE(DetectBoxes(*detector_, c.image).empty()) << c.what;
  // 91 x 91 runs its one level: 0.266666 x 91 = 24.27 -> a 25 x 25 level, one cell.
  cv::Mat white(91, 91, CV_8UC3, cv::Scalar::all(255));
  auto level = ProposeLevel(detector_->stages[0], white, PyramidScales(91, 91)[0]);
  ASSERT_EQ(level.size(), 1u);
  EXPECT_NEAR(level[0].x2, 24 / 0.2666661f, 1e-3);
  EXPECT_EQ(DetectBoxes(*detector_, white).size(), 1u);
}

TEST_F(Cascade, FacesAtTheBorderStayInside) {
  struct Case {
    const char* what;
    int width, height;
    cv::Point spot;
    std::vector<int> box;  // x, y, width, height
  } cases[] = {
      // Stage 2 reaches x 652: clamped to 639.
      {"bottom right", 640, 480, SpotForCell(26, 36), {545, 385, 94, 93}},
      // Stage 1 reaches y -6.9: clamped to 0 by the squaring.
      {"identity photo, top left", 102, 126, {40, 40}, {5, 2, 96, 93}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto boxes = DetectBoxes(*detector_, SpotImage(c.width, c.height, {c.spot}));
    ASSERT_EQ(boxes.size(), 1u);
    QVFACEINFOEX face{};
    FillRecord(boxes[0], c.width, c.height, face);
    EXPECT_EQ(std::vector<int>({face.x, face.y, face.width, face.height}), c.box);
    EXPECT_LE(face.x + face.width, c.width);
    EXPECT_LE(face.y + face.height, c.height);
    for (int i = 0; i < 5; ++i) {
      EXPECT_TRUE(face.pointX[i] >= 0 && face.pointX[i] <= c.width);
      EXPECT_TRUE(face.pointY[i] >= 0 && face.pointY[i] <= c.height);
    }
  }
  // Records clamp what the boxes do not: a box past every edge.
  FaceBox wild = Box(-30.7f, 700, 900, -5);
  for (int i = 0; i < 10; ++i) wild.points[i] = i % 2 ? 1e9f : -1e9f;
  QVFACEINFOEX face{};
  FillRecord(wild, 640, 480, face);
  EXPECT_EQ(std::vector<int>({face.x, face.y, face.width, face.height}), std::vector<int>({0, 480, 640, 0}));
  EXPECT_EQ(face.pointX[0], 0);
  EXPECT_EQ(face.pointY[0], 480);
}

TEST_F(Cascade, OnlyTheFirst5000CandidatesAreRefined) {
  // 5000 copies of one box, then 2000 of another far away: refining all
  // would leave two boxes.
  cv::Mat image = SpotImage(640, 480, {});
  std::vector<FaceBox> boxes(5000, Box(10, 10, 105, 105));
  boxes.insert(boxes.end(), 2000, Box(400, 300, 495, 395));
  auto refined = Refine(detector_->stages[1], 1, image, boxes);
  ASSERT_EQ(refined.size(), 1u);
  EXPECT_LT(refined[0].x1, 200);
  boxes.erase(boxes.begin() + 1, boxes.begin() + 5000);
  EXPECT_EQ(Refine(detector_->stages[1], 1, image, boxes).size(), 2u);
}

}  // namespace
