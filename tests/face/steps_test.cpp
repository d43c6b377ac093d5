// The steps after detection, each alone: square crops, alignments, the
// recognisers as the linear maps they are, the near-infrared grey, tracking.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <set>
#include <opencv2/imgproc.hpp>

#include "face_steps.h"
#include "pipeline_fixture.h"

using namespace oculen;
using namespace facetest;

namespace {

QVFACEINFOEX Face(int x, int y, int w, int h) {
  QVFACEINFOEX f{};
  f.x = x, f.y = y, f.width = w, f.height = h;
  return f;
}

cv::Mat Noise(int width, int height, int seed) {
  cv::Mat m(height, width, CV_8UC3);
  cv::RNG rng{uint64_t(seed)};
  rng.fill(m, cv::RNG::UNIFORM, 0, 256);
  return m;
}

TEST(FaceCrop, SquaresAndBorders) {
  cv::Mat image = Noise(640, 480, 1);
  SquareCrop crop;
  // 60 x 80 at (10, 5): the 80 x 80 square at (0, 5), inside the image.
  ASSERT_TRUE(SquareFaceCrop(image, Face(10, 5, 60, 80), 80, crop));
  EXPECT_EQ(std::vector<int>({crop.side, crop.left, crop.top}), std::vector<int>({80, 0, 5}));
  EXPECT_EQ(cv::norm(crop.pixels, image(cv::Rect(0, 5, 80, 80)), cv::NORM_INF), 0);
  // 40 x 70 at (0, 100): the square starts at x = -15; those columns are black.
  ASSERT_TRUE(SquareFaceCrop(image, Face(0, 100, 40, 70), 70, crop));
  EXPECT_EQ(std::vector<int>({crop.side, crop.left, crop.top}), std::vector<int>({70, -15, 100}));
  EXPECT_EQ(cv::countNonZero(crop.pixels(cv::Rect(0, 0, 15, 70)).reshape(1)), 0);
  EXPECT_EQ(cv::norm(crop.pixels(cv::Rect(15, 0, 55, 70)), image(cv::Rect(0, 100, 55, 70)), cv::NORM_INF), 0);

  struct Refused {
    const char* what;
    QVFACEINFOEX face;
  } refused[] = {
      {"no side", Face(10, 10, 0, 0)},
      {"negative sides", Face(10, 10, -5, -9)},
      {"far larger than the image", Face(0, 0, 5000, 10)},
      {"at the end of int", Face(INT32_MIN, INT32_MIN, 0, 300)},
  };
  for (const Refused& r : refused) EXPECT_FALSE(SquareFaceCrop(image, r.face, 48, crop)) << r.what;
  // A square wholly outside is all border.
  ASSERT_TRUE(SquareFaceCrop(image, Face(2000, 2000, 300, 300), 48, crop));
  EXPECT_EQ(cv::countNonZero(crop.pixels.reshape(1)), 0);
}

TEST(FaceCrop, TwoPointLandmarksInImageCoordinates) {
  // The landmark network answers 0.1, 0.2, 0.9, 0.8 of the square + 1.
  Network net = TestTf("FaceMaskAlign", 0);
  cv::Mat image = Noise(640, 480, 5);
  QVFACEINFOEX faces[2] = {Face(65, 55, 97, 93), Face(0, 100, 40, 70)};
  TwoPointLandmarks(net, image, 2, faces);
  // Square 97 at (65, 53): 74.8, 72.6, 153.2, 131.4.
  EXPECT_EQ(std::vector<int>({faces[0].pointX[5], faces[0].pointY[5], faces[0].pointX[6], faces[0].pointY[6]}),
            std::vector<int>({74, 72, 153, 131}));
  // Square 70 at (-15, 100), with a border: -7.9 truncates to -7, left of the
  // image and not clamped.
  EXPECT_EQ(std::vector<int>({faces[1].pointX[5], faces[1].pointY[5], faces[1].pointX[6], faces[1].pointY[6]}),
            std::vector<int>({-7, 114, 48, 156}));
  QVFACEINFOEX none = Face(10, 10, 0, 0);
  EXPECT_THROW(TwoPointLandmarks(net, image, 1, &none), std::exception);
}

TEST(FaceAlignment, TemplatePointsGiveTheIdentity) {
  const cv::Point2f five[5] = {
      {38.2946f, 51.6953f}, {73.5318f, 51.5014f}, {56.0252f, 71.7366f}, {41.5493f, 92.3655f}, {70.7299f, 92.2041f}};
  cv::Mat image = Noise(200, 150, 2);
  cv::Mat aligned = AlignFivePoints(image, five);
  EXPECT_EQ(cv::norm(aligned, image(cv::Rect(0, 0, 112, 112)), cv::NORM_INF), 0);
  const cv::Point2f two[2] = {{8, 0}, {120, 112}};
  EXPECT_EQ(cv::norm(AlignTwoPoints(image, two), image(cv::Rect(0, 0, 112, 112)), cv::NORM_INF), 0);
}

TEST(FaceAlignment, SimilarityIsRecovered) {
  // Source points made from the targets by the inverse of a known similarity
  // (a = 0.5, b = 0.25, t = (10, -4)): the fit returns it exactly.
  const cv::Matx23d m(0.5, 0.25, 10, -0.25, 0.5, -4);
  const cv::Point2f target[5] = {{38, 51}, {73, 51}, {56, 71}, {41, 92}, {70, 92}};
  cv::Point2f source[5];
  cv::Matx23d inv;
  cv::invertAffineTransform(m, inv);
  for (int i = 0; i < 5; ++i) {
    cv::Vec3d p(target[i].x, target[i].y, 1);
    cv::Vec2d s = inv * p;
    source[i] = cv::Point2f(float(s[0]), float(s[1]));
  }
  cv::Matx23d fit = SimilarityTransform(source, target, 5);
  for (int i = 0; i < 6; ++i) EXPECT_NEAR(fit.val[i], m.val[i], 1e-5) << i;
  fit = SimilarityTransform(source, target, 2);  // two points: exact
  for (int i = 0; i < 6; ++i) EXPECT_NEAR(fit.val[i], m.val[i], 1e-5) << i;
  // Outside the image the aligned face is black.
  const cv::Point2f far[2] = {{5000, 5000}, {5112, 5112}};
  EXPECT_EQ(cv::countNonZero(AlignTwoPoints(Noise(64, 64, 3), far).reshape(1)), 0);
}

TEST(FaceAlignment, NearInfraredGreyOfAGreyImageIsItsGrey) {
  cv::Mat grey = Noise(112, 112, 4);
  cv::extractChannel(grey, grey, 0);
  cv::Mat three;
  cv::merge(std::vector<cv::Mat>{grey, grey, grey}, three);
  EXPECT_EQ(cv::norm(NearInfraredGrey(three), grey, cv::NORM_INF), 0);
  // Blue, green, red weighted 0.299, 0.587, 0.114 as the network was trained.
  cv::Mat bgr(1, 1, CV_8UC3, cv::Scalar(200, 100, 10));
  EXPECT_EQ(NearInfraredGrey(bgr).at<uint8_t>(0, 0), 120);  // 59.8 + 58.7 + 1.14
}

// The recognisers pool the face in 14 x 14 blocks (8 x 8 per channel, red
// first) and apply fixed weights: a face of one colour gives
// out[o] = sum over channels of v_ch x (sum of the channel's 64 weights) + bias.
std::vector<float> ExpectedFeature(const std::vector<float>& weights, const std::vector<float>& bias,
                                   const float channelValue[3][8]) {
  std::vector<float> out(128);
  for (size_t o = 0; o < 128; ++o) {
    double v = bias[o];
    for (size_t ch = 0; ch < 3; ++ch)
      for (size_t cell = 0; cell < 64; ++cell)
        v += double(weights[o * 192 + ch * 64 + cell]) * channelValue[ch][cell / 8];
    out[o] = float(v);
  }
  return out;
}

TEST(FaceFeatures, RecognisersAreTheirLinearMaps) {
  // One colour everywhere: blue 40, green 120, red 230.
  cv::Mat image(480, 640, CV_8UC3, cv::Scalar(40, 120, 230));
  QVFACEINFOEX face = Face(200, 150, 120, 120);
  const int px[5] = {240, 280, 260, 245, 275}, py[5] = {190, 190, 210, 235, 235};
  for (int i = 0; i < 5; ++i) face.pointX[i] = px[i], face.pointY[i] = py[i];
  face.pointX[5] = 210, face.pointY[5] = 160, face.pointX[6] = 320, face.pointY[6] = 270;
  auto blob = [](int v) { return (float(v) - 127.5f) / 128.f; };

  struct Case {
    const char* model;
    FeatureKind kind;
    Alignment alignment;
    uint32_t seed;
  } cases[] = {
      {"FaceRecog", FeatureKind::Normal, Alignment::FivePoints, 7},
      {"FaceMaskRecog", FeatureKind::Masked, Alignment::TwoPoints, 11},
      {"FaceMaskRecog", FeatureKind::Masked, Alignment::FivePoints, 11},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.model) + (c.alignment == Alignment::TwoPoints ? " two points" : " five points"));
    Network net = TestCaffe(c.model);
    std::vector<uint8_t> record(520 + 4, 0xEE);
    ExtractFeatures(net, c.kind, c.alignment, image, 1, &face, record.data());
    EXPECT_EQ(record[520], 0xEE);
    EXPECT_TRUE(FeatureValid(c.kind, record.data()));
    // Masked faces: block rows 4 to 7 (pixel rows 56 to 111) are black.
    float values[3][8];
    const int colour[3] = {230, 120, 40};
    for (int ch = 0; ch < 3; ++ch)
      for (int row = 0; row < 8; ++row)
        values[ch][row] = c.kind == FeatureKind::Masked && row >= 4 ? blob(0) : blob(colour[ch]);
    auto expected = ExpectedFeature(netkit::SeededValues(128 * 192, c.seed, 0.1f),
                                    netkit::SeededValues(128, c.seed + 1, 0.01f), values);
    float got[128];
    std::memcpy(got, record.data() + 8, sizeof got);
    for (size_t o = 0; o < 128; ++o) ASSERT_NEAR(got[o], expected[o], 2e-4) << o;
  }
}

// A 100 x 100 face of the track.
QVFACEINFOEX Tracked(int id, int x, int y) {
  QVFACEINFOEX f = Face(x, y, 100, 100);
  f.trackId = id;
  return f;
}

TEST(FaceTracking, IdsFollowTheOverlap) {
  QVFACEINFOEX previous[2] = {Tracked(0, 0, 0), Tracked(1, 300, 0)};
  previous[1].identified = 1, previous[1].galleryIndex = 4, previous[1].matchScore = 85, previous[1].carried = 9;
  previous[1].maskScore = 3;

  // Both move a little, a third overlaps nobody. The caller's array still
  // holds the identified face's results where the new face lands.
  QVFACEINFOEX current[3] = {Tracked(0, 10, 5), Tracked(1, 600, 300), Tracked(2, 295, 8)};
  current[1].galleryIndex = 4, current[1].matchScore = 99;
  AssignTracks(previous, 2, current, 3, nullptr);
  EXPECT_EQ(current[0].trackId, 0);
  EXPECT_EQ(current[1].trackId, 2);
  EXPECT_EQ(current[2].trackId, 1);
  EXPECT_EQ(
      std::vector<int>({current[2].identified, current[2].galleryIndex, current[2].matchScore, current[2].carried}),
      std::vector<int>({1, 4, 85, 9}));
  EXPECT_EQ(current[2].maskScore, 0);  // not carried
  // A new track starts with no person and no score.
  EXPECT_EQ(std::vector<int>({current[1].identified, current[1].galleryIndex, current[1].matchScore}),
            std::vector<int>({0, -1, -1}));

  // Two faces over previous 0: the larger overlap keeps its id.
  QVFACEINFOEX split[2] = {Tracked(0, 50, 0), Tracked(1, 5, 0)};
  split[0].galleryIndex = 7, split[0].matchScore = 99;
  AssignTracks(previous, 2, split, 2, nullptr);
  EXPECT_EQ(split[0].trackId, 2);
  EXPECT_EQ(split[1].trackId, 0);
  EXPECT_EQ(std::vector<int>({split[0].galleryIndex, split[0].matchScore}), std::vector<int>({-1, -1}));

  // Overlap on the integer boxes: 50 x 100 of 100 x 100 + 100 x 100 - 5000.
  EXPECT_DOUBLE_EQ(BoxOverlap(Face(0, 0, 100, 100), Face(50, 0, 100, 100)), 5000.0 / 15000.0);
  EXPECT_EQ(BoxOverlap(Face(0, 0, 100, 100), Face(100, 0, 100, 100)), 0);
  EXPECT_EQ(BoxOverlap(Face(INT32_MAX, 0, INT32_MAX, 5), Face(0, 0, 100, 100)), 0);

  QVFACEINFOEX empty = EmptyTrackRecord();
  EXPECT_EQ(std::vector<int>({empty.trackId, empty.identified, empty.x, empty.liveness, empty.pointY[119]}),
            std::vector<int>({0, 0, -1, -1, -1}));
}

// Ids come back: the previous frame's largest id is given again when the
// face that held it left before, and slots repeat every 100 ids. A face that
// starts a track gets a new search cycle in a ring of its own; carried tracks
// keep theirs.
TEST(FaceTracking, NewTracksStartANewSearchCycle) {
  struct Case {
    const char* what;
    std::vector<QVFACEINFOEX> previous, current;
    std::vector<int> ids;
    std::vector<int> restarted;  // ring slots back at 0
  } cases[] = {
      {"a departed face's id, from the previous frame's largest",
       {Tracked(0, 0, 0)},
       {Tracked(0, 10, 5), Tracked(1, 300, 0)},
       {0, 1},
       {1}},
      {"displaced by a face that overlaps more",
       {Tracked(0, 0, 0), Tracked(1, 300, 0)},
       {Tracked(0, 50, 0), Tracked(1, 5, 0), Tracked(2, 305, 0)},
       {2, 0, 1},
       {2}},
      // Displaced by two faces: the id grows by two, the one passed over
      // belongs to no face and its ring is left alone.
      {"displaced by two faces",
       {Tracked(0, 0, 0)},
       {Tracked(0, 50, 0), Tracked(1, 5, 0), Tracked(2, 0, 10)},
       {2, 0, 3},
       {2, 3}},
      {"the slot of id 100", {Tracked(99, 0, 0)}, {Tracked(0, 300, 0), Tracked(1, 0, 0)}, {100, 99}, {0}},
      // Id 105 would search in the ring of track 5, which stays in view.
      {"a ring that a track in view searches in",
       {Tracked(5, 0, 0), Tracked(104, 300, 0)},
       {Tracked(0, 0, 5), Tracked(1, 300, 5), Tracked(2, 600, 0)},
       {5, 104, 106},
       {6}},
      {"past the largest id",
       {Tracked(INT32_MAX, 0, 0)},
       {Tracked(0, 300, 0), Tracked(1, 0, 5), Tracked(2, 600, 0)},
       {0, INT32_MAX, 1},
       {0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Every ring holds two frames of scores.
    std::vector<std::array<int32_t, 3>> store(kRingCount, {2, 0, 0});
    std::vector<int32_t*> rings;
    for (auto& r : store) rings.push_back(r.data());
    auto current = c.current;
    AssignTracks(c.previous.data(), int(c.previous.size()), current.data(), int(current.size()), rings.data());
    std::vector<int> ids, restarted;
    for (const auto& f : current) ids.push_back(f.trackId);
    for (int slot = 0; slot < kRingCount; ++slot)
      if (store[size_t(slot)][0] == 0) restarted.push_back(slot);
    EXPECT_EQ(ids, c.ids);
    EXPECT_EQ(restarted, c.restarted);
  }
}

// A face that is plainly not the face of a track it overlaps neither carries
// that track on nor takes it from the face that does; it starts its own
// (the caller tells which pairs by the faces' features).
TEST(FaceTracking, AFaceThatIsNotTheTracksFaceStartsItsOwn) {
  // Track 0 identified as person 4, track 1 not yet.
  auto identified = [](QVFACEINFOEX f) {
    f.identified = 1, f.galleryIndex = 4, f.matchScore = 85;
    return f;
  };
  const std::vector<QVFACEINFOEX> apart = {identified(Tracked(0, 0, 0)), Tracked(1, 300, 0)};
  struct Case {
    const char* what;
    std::vector<QVFACEINFOEX> previous, current;
    std::set<std::pair<int, int>> others;  // (current, previous) of different faces
    std::vector<int> ids, identified, person;
  } cases[] = {
      {"in the identified face's place", apart, {Tracked(0, 5, 0)}, {{0, 0}}, {2}, {0}, {-1}},
      {"overlapping the track more than its face", apart, {Tracked(0, 50, 0), Tracked(1, 5, 0)}, {{1, 0}}, {0, 2},
       {1, 0}, {4, -1}},
      {"the two faces swap places", apart, {Tracked(0, 300, 0), Tracked(1, 0, 0)}, {{0, 1}, {1, 0}}, {2, 3}, {0, 0},
       {-1, -1}},
      {"overlapping another face's box more than its own",
       {identified(Tracked(0, 0, 0)), Tracked(1, 100, 0)},
       {Tracked(0, 95, 0)},
       {{0, 1}},
       {0},
       {1},
       {4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto current = c.current;
    AssignTracks(c.previous.data(), int(c.previous.size()), current.data(), int(current.size()), nullptr,
                 [&](int i, int j) { return c.others.count({i, j}) > 0; });
    std::vector<int> ids, identified, person;
    for (const auto& f : current) {
      ids.push_back(f.trackId);
      identified.push_back(f.identified);
      person.push_back(f.galleryIndex);
    }
    EXPECT_EQ(ids, c.ids);
    EXPECT_EQ(identified, c.identified);
    EXPECT_EQ(person, c.person);
  }
}

}  // namespace
