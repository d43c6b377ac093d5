// Recognition with trained weights, through the library's exports (detect,
// extract, match): faces of the same person score above the service's
// threshold, different people at or below it. Needs a model folder with
// trained networks and the sample photos; skips without them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "oculen.h"

namespace {

// The service's FaceMatch accepts a score above this.
constexpr float kMatchThreshold = 0.76f;

// Five key points (left eye, right eye, nose tip, left and right mouth corner)
// placed by hand on each face of the sample photos, in full-size pixels. They
// name the face that detection finds there, and stand in for its key points
// where detection finds none (a face in profile, one looking down).
struct Face {
  const char* name;
  const char* photo;
  int points[5][2];
};
const Face kFaces[] = {
    {"s1a", "sample1.jpg", {{440, 453}, {508, 457}, {470, 512}, {442, 538}, {523, 540}}},
    {"s1b", "sample1.jpg", {{871, 547}, {946, 512}, {928, 578}, {912, 609}, {983, 580}}},
    {"s1c", "sample1.jpg", {{1558, 278}, {1618, 333}, {1556, 348}, {1499, 348}, {1554, 386}}},
    {"s2a", "sample2.jpg", {{365, 238}, {405, 241}, {359, 307}, {390, 336}, {423, 340}}},
    {"s2b", "sample2.jpg", {{947, 337}, {1015, 343}, {987, 392}, {967, 412}, {1002, 414}}},
    {"s2c", "sample2.jpg", {{1476, 275}, {1564, 253}, {1556, 312}, {1532, 343}, {1587, 330}}},
    {"s3a", "sample3.jpg", {{633, 431}, {730, 431}, {670, 490}, {644, 532}, {710, 532}}},
    {"s3b", "sample3.jpg", {{1116, 313}, {1218, 335}, {1145, 395}, {1127, 432}, {1191, 437}}},
    {"s3c", "sample3.jpg", {{1554, 405}, {1651, 399}, {1607, 462}, {1554, 500}, {1655, 491}}},
    {"s4a", "sample4.jpg", {{325, 312}, {391, 279}, {384, 351}, {358, 382}, {404, 369}}},
    {"s4b", "sample4.jpg", {{707, 146}, {782, 185}, {713, 206}, {683, 226}, {743, 252}}},
    {"s4c", "sample4.jpg", {{1014, 278}, {1078, 282}, {1034, 324}, {1023, 357}, {1076, 362}}},
    {"s4d", "sample4.jpg", {{1317, 222}, {1379, 262}, {1322, 284}, {1300, 312}, {1352, 330}}},
    {"s5a", "sample5.jpg", {{843, 190}, {920, 201}, {874, 240}, {849, 278}, {900, 276}}},
    {"s5b", "sample5.jpg", {{682, 511}, {751, 511}, {720, 564}, {691, 604}, {735, 599}}},
    {"s5c", "sample5.jpg", {{1154, 292}, {1229, 290}, {1180, 336}, {1147, 371}, {1211, 369}}},
    {"s5d", "sample5.jpg", {{1436, 509}, {1529, 487}, {1487, 571}, {1467, 608}, {1524, 601}}},
    {"s5e", "sample5.jpg", {{422, 987}, {516, 981}, {488, 1043}, {452, 1089}, {523, 1084}}},
    {"s6a", "sample6.jpg", {{323, 603}, {420, 592}, {382, 660}, {352, 702}, {431, 691}}},
    {"s6b", "sample6.jpg", {{705, 451}, {793, 444}, {760, 517}, {738, 552}, {804, 548}}},
    {"s6c", "sample6.jpg", {{1232, 425}, {1326, 427}, {1278, 500}, {1254, 533}, {1302, 533}}},
    {"s6d", "sample6.jpg", {{1543, 368}, {1629, 390}, {1556, 448}, {1521, 478}, {1598, 489}}},
};
constexpr size_t kFaceCount = sizeof kFaces / sizeof kFaces[0];

using Pair = std::pair<const char*, const char*>;
// One person in two photos (judged by eye).
const Pair kSamePersonAcrossPhotos[] = {{"s1c", "s3b"}};
// Perhaps one person (like brows, nose and chin; one face made up with eyes
// lowered, the other blurred): neither asserted, the score only shown.
const Pair kUndecided[] = {{"s1b", "s4a"}};

using Points = std::vector<cv::Point2d>;

// A changed copy of a photo: the image and a map of its points.
struct Variant {
  const char* name;
  std::function<cv::Mat(const cv::Mat& image, cv::Matx23d& move)> apply;
};

cv::Mat Scaled(const cv::Mat& image, cv::Matx23d& move, double s) {
  cv::Mat out;
  cv::resize(image, out, cv::Size(), s, s, cv::INTER_AREA);
  move = {s, 0, 0.5 * s - 0.5, 0, s, 0.5 * s - 0.5};
  return out;
}

const Variant kVariants[] = {
    {"half size", [](const cv::Mat& im, cv::Matx23d& m) { return Scaled(im, m, 0.5); }},
    {"fifth size", [](const cv::Mat& im, cv::Matx23d& m) { return Scaled(im, m, 0.2); }},
    {"JPEG quality 20",
     [](const cv::Mat& im, cv::Matx23d&) {
       std::vector<uint8_t> coded;
       cv::imencode(".jpg", im, coded, {cv::IMWRITE_JPEG_QUALITY, 20});
       return cv::imdecode(coded, cv::IMREAD_COLOR);
     }},
    {"brighter by 40",
     [](const cv::Mat& im, cv::Matx23d&) {
       cv::Mat out;
       im.convertTo(out, -1, 1.0, 40.0);
       return out;
     }},
    {"turned 10 degrees about the centre",
     [](const cv::Mat& im, cv::Matx23d& m) {
       m = cv::getRotationMatrix2D(cv::Point2f(im.cols / 2.0f, im.rows / 2.0f), 10.0, 1.0);
       cv::Mat out;
       cv::warpAffine(im, out, m, im.size());
       return out;
     }},
};

cv::Point2d Move(const cv::Matx23d& m, cv::Point2d p) {
  return {m(0, 0) * p.x + m(0, 1) * p.y + m(0, 2), m(1, 0) * p.x + m(1, 1) * p.y + m(1, 2)};
}

using Feature = std::vector<uint8_t>;

std::vector<QVFACEINFOEX> Detect(const cv::Mat& image) {
  std::vector<QVFACEINFOEX> faces(QV_MAX_FACES);
  int count = 0;
  if (wqDetectFaceRGB(image.data, image.cols, image.rows, faces.data(), &count, nullptr) != 0) count = 0;
  faces.resize(size_t(std::max(0, count)));
  return faces;
}

// The key points detection gives for the face whose hand-placed points are
// `hand`: the found face whose eyes' midpoint lies nearest theirs, within a
// third of their eye distance. Empty when there is none.
Points Detected(const std::vector<QVFACEINFOEX>& found, const Points& hand) {
  const cv::Point2d eyes = (hand[0] + hand[1]) * 0.5;
  const double reach = cv::norm(hand[1] - hand[0]) / 3;
  const QVFACEINFOEX* best = nullptr;
  double nearest = reach;
  for (const auto& f : found) {
    double d = cv::norm(cv::Point2d((f.pointX[0] + f.pointX[1]) * 0.5, (f.pointY[0] + f.pointY[1]) * 0.5) - eyes);
    if (d <= nearest) nearest = d, best = &f;
  }
  Points p;
  if (best)
    for (int i = 0; i < 5; ++i) p.emplace_back(best->pointX[i], best->pointY[i]);
  return p;
}

// The face's feature as the engine extracts it from these key points.
Feature Extract(const cv::Mat& image, const Points& points) {
  QVFACEINFOEX face{};
  face.pointCount = 5;
  for (int i = 0; i < 5; ++i) {
    face.pointX[i] = static_cast<int32_t>(std::lround(points[size_t(i)].x));
    face.pointY[i] = static_cast<int32_t>(std::lround(points[size_t(i)].y));
  }
  Feature f(QV_FACE_FEATURE_SIZE);
  EXPECT_EQ(wqExtractFeatureRGB(image.data, image.cols, image.rows, &face, 1, nullptr, f.data()), 0);
  return f;
}

float Score(const Feature& a, const Feature& b) {
  float s = -1.0f;
  EXPECT_EQ(wqMatchFeature(a.data(), b.data(), &s), 0);
  return s;
}

Points PointsOf(const Face& face) {
  Points p;
  for (const auto& q : face.points) p.emplace_back(q[0], q[1]);
  return p;
}

size_t IndexOf(const char* name) {
  for (size_t i = 0; i < kFaceCount; ++i)
    if (std::string(kFaces[i].name) == name) return i;
  return kFaceCount;
}

// A camera frame of 640 x 480 showing faces of the sample photos: each cut
// from its photo in a square of four eye distances around its hand-placed
// points, shown 240 pixels wide at its place, blurred by a Gaussian of
// `sigma` (0: sharp).
struct Shown {
  const char* name;
  double sigma;
  cv::Point at;
};

class RealRecognition : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    namespace fs = std::filesystem;
    if (!fs::is_directory(QV_REAL_FACE_MODELS) || !fs::is_directory(QV_FACE_PHOTOS)) return;
    if (wqInitAlg(QV_REAL_FACE_MODELS) != 0) return;
    ready_ = true;
    for (const Face& face : kFaces) {
      std::string path = std::string(QV_FACE_PHOTOS) + "/" + face.photo;
      if (photos_.count(face.photo) == 0) photos_[face.photo] = cv::imread(path, cv::IMREAD_COLOR);
    }
    for (const auto& [name, image] : photos_) {
      if (image.empty()) return;
      found_[name] = Detect(image);
    }
    for (const Face& face : kFaces) {
      Points points = Detected(found_[face.photo], PointsOf(face));
      if (points.empty()) std::printf("%s: not detected, hand-placed points\n", face.name);
      features_.push_back(Extract(photos_[face.photo], points.empty() ? PointsOf(face) : points));
    }
  }
  static void TearDownTestSuite() {
    wqFreeAlg();
    photos_.clear();
    found_.clear();
    features_.clear();
  }
  void SetUp() override {
    if (!ready_) GTEST_SKIP() << "no trained model folder or sample photos";
    for (const auto& [name, image] : photos_) ASSERT_FALSE(image.empty()) << name;
    ASSERT_EQ(features_.size(), kFaceCount);
  }

  // The faces on a grey frame; Shown as above.
  static cv::Mat Frame(const std::vector<Shown>& shown) {
    cv::Mat frame(480, 640, CV_8UC3, cv::Scalar(128, 128, 128));
    for (const Shown& s : shown) {
      const Face& f = kFaces[IndexOf(s.name)];
      const Points p = PointsOf(f);
      const cv::Point2d centre = (p[0] + p[1] + p[2] + p[3] + p[4]) * 0.2;
      const int side = int(std::lround(4 * cv::norm(p[1] - p[0])));
      const cv::Mat& photo = photos_[f.photo];
      const cv::Rect square = cv::Rect(int(centre.x) - side / 2, int(centre.y) - side / 2, side, side) &
                              cv::Rect(0, 0, photo.cols, photo.rows);
      cv::Mat face;
      cv::resize(photo(square), face, cv::Size(240, 240), 0, 0, cv::INTER_AREA);
      if (s.sigma > 0) cv::GaussianBlur(face, face, cv::Size(), s.sigma);
      face.copyTo(frame(cv::Rect(s.at, face.size())));
    }
    return frame;
  }

  // An engine of its own with the trained networks and a gallery of 10;
  // null when it does not start.
  static std::unique_ptr<Oculen> NewEngine() {
    auto engine = std::make_unique<Oculen>();
    std::memset(static_cast<void*>(engine.get()), 0, sizeof(Oculen));
    if (engine->qvInitAlg(QV_REAL_FACE_MODELS, 10) != 0) return nullptr;
    return engine;
  }

  template <size_t N>
  static bool Listed(const Pair (&pairs)[N], size_t i, size_t j) {
    for (const auto& [a, b] : pairs)
      if ((IndexOf(a) == i && IndexOf(b) == j) || (IndexOf(a) == j && IndexOf(b) == i)) return true;
    return false;
  }

  static bool ready_;
  static std::map<std::string, cv::Mat> photos_;
  static std::map<std::string, std::vector<QVFACEINFOEX>> found_;
  static std::vector<Feature> features_;
};
bool RealRecognition::ready_ = false;
std::map<std::string, cv::Mat> RealRecognition::photos_;
std::map<std::string, std::vector<QVFACEINFOEX>> RealRecognition::found_;
std::vector<Feature> RealRecognition::features_;

TEST_F(RealRecognition, SameFaceInChangedPhotosMatches) {
  for (const Variant& v : kVariants) {
    float lowest = 2.0f;
    for (const auto& [name, photo] : photos_) {
      cv::Matx23d move(1, 0, 0, 0, 1, 0);
      const cv::Mat changed = v.apply(photo, move);
      const auto found = Detect(changed);
      for (size_t i = 0; i < kFaceCount; ++i) {
        if (name != kFaces[i].photo) continue;
        Points hand = PointsOf(kFaces[i]);
        for (auto& q : hand) q = Move(move, q);
        Points points = Detected(found, hand);
        float s = Score(features_[i], Extract(changed, points.empty() ? hand : points));
        EXPECT_GT(s, kMatchThreshold) << kFaces[i].name << ", " << v.name << (points.empty() ? ", not detected" : "");
        lowest = std::min(lowest, s);
      }
    }
    std::printf("%-36s lowest same-face score %.4f\n", v.name, lowest);
  }
}

TEST_F(RealRecognition, SamePersonAcrossPhotosMatches) {
  for (const auto& [a, b] : kSamePersonAcrossPhotos) {
    float s = Score(features_[IndexOf(a)], features_[IndexOf(b)]);
    EXPECT_GT(s, kMatchThreshold) << a << " / " << b;
    std::printf("%s / %s score %.4f\n", a, b, s);
  }
}

TEST_F(RealRecognition, DifferentPeopleDoNotMatch) {
  float highest = -1.0f, lowest = 2.0f;
  for (size_t i = 0; i < kFaceCount; ++i)
    for (size_t j = i + 1; j < kFaceCount; ++j) {
      if (Listed(kSamePersonAcrossPhotos, i, j)) continue;
      if (Listed(kUndecided, i, j)) {
        std::printf("%s / %s (undecided) score %.4f\n", kFaces[i].name, kFaces[j].name,
                    Score(features_[i], features_[j]));
        continue;
      }
      float s = Score(features_[i], features_[j]);
      EXPECT_LE(s, kMatchThreshold) << kFaces[i].name << " / " << kFaces[j].name;
      highest = std::max(highest, s);
      lowest = std::min(lowest, s);
    }
  std::printf("different people: scores %.4f to %.4f\n", lowest, highest);
}

// An enrolled person seen blurred (s3b, another photo of s1c's person, about
// 0.74: undecided) for two frames leaves; one frame later a stranger (s4c,
// about 0.59) enters and takes the id the enrolled face held. With threshold
// 65 the stranger's own frames never reach it (3 x 59 < 195); the departed
// face's two scores with the stranger's first would (74 + 74 + 59).
TEST_F(RealRecognition, AStrangerTakingADepartedFacesIdIsNotIdentified) {
  constexpr int kThreshold = 65;
  const cv::Point left(40, 120), right(360, 120);
  const Shown enrolled{"s3b", 4, right}, stranger{"s4c", 0, right};
  struct Case {
    const char* what;
    std::vector<Shown> staying;  // in every frame
  } cases[] = {
      {"after a frame without faces", {}},  // ids start at 0 again
      {"beside a face that stays", {{"s5b", 0, left}}},  // the next id after the staying face's
  };
  const Feature& gallery = features_[IndexOf("s1c")];
  const int perPerson[1] = {1};
  auto engine = NewEngine();
  ASSERT_TRUE(engine);
  Oculen& e = *engine;
  // One case; its assertions end only the case.
  auto run = [&](const Case& c) {
    QVFACEINFOEX faces[QV_MAX_FACES] = {};
    int count = 0;
    // Tracks the frame; the search of the face on the right: its answer, id
    // and score.
    struct Seen {
      int answer, trackId, identified;
      float score;
    };
    auto show = [&](const std::vector<Shown>& shown) {
      std::vector<Shown> all = c.staying;
      all.insert(all.end(), shown.begin(), shown.end());
      const cv::Mat frame = Frame(all);
      const int r = e.qvTrackFace(frame.data, frame.cols, frame.rows, &count, faces);
      EXPECT_EQ(r, all.empty() ? 13 : 0);
      EXPECT_EQ(count, int(all.size()));
      Seen seen{0, -1, 0, -1.0f};
      for (int i = 0; i < count && !shown.empty(); ++i) {
        if (faces[i].x < 320) continue;
        Feature probe(QV_FACE_FEATURE_SIZE);
        EXPECT_EQ(e.qvExtractFeature(frame.data, frame.cols, frame.rows, 1, &faces[i], probe.data()), 0);
        EXPECT_EQ(e.qvMatchFeature(gallery.data(), probe.data(), &seen.score), 0);
        seen.answer = e.qvSearchFeature(gallery.data(), 1, perPerson, 1, kThreshold, probe.data(), &faces[i]);
        seen.trackId = faces[i].trackId;
        seen.identified = faces[i].identified;
      }
      return seen;
    };
    // Between frames the tracker takes back what it answered.
    std::vector<Seen> before;
    for (int frame = 0; frame < 2; ++frame) before.push_back(show({enrolled}));
    show({});
    std::vector<Seen> after;
    for (int frame = 0; frame < 5; ++frame) after.push_back(show({stranger}));

    // The scores that make the scenario: the blurred enrolled face between
    // the threshold and a decision at once, the stranger below it.
    std::printf("%s: enrolled blurred %.4f, stranger %.4f, ids %d then %d\n", c.what, before[0].score,
                after[0].score, before[0].trackId, after[0].trackId);
    for (const Seen& s : before) EXPECT_TRUE(s.score >= kThreshold / 100.0f && s.score < 0.8f) << s.score;
    ASSERT_LT(after[0].score, kThreshold / 100.0f);
    ASSERT_GE(2 * int(before[0].score * 100) + int(after[0].score * 100), 3 * kThreshold);
    ASSERT_EQ(after[0].trackId, before[0].trackId);  // the id comes back

    std::vector<int> answers, identified;
    for (const Seen& s : before) answers.push_back(s.answer);
    EXPECT_EQ(answers, std::vector<int>({-1, -1}));
    answers.clear();
    for (const Seen& s : after) answers.push_back(s.answer), identified.push_back(s.identified);
    EXPECT_EQ(answers, std::vector<int>({-1, -1, -1, -1, -2}));
    EXPECT_EQ(identified, std::vector<int>(5, 0));
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    run(c);
  }
  e.qvFreeAlg();
}

// A face that carries on a track must be the face that held it. One enrolled
// person A (s1c; s3b blurred is A in another photo, 0.74 against the gallery)
// and a stranger B (s4c, 0.59): B taking A's place by overlap never takes
// A's id, identification or search scores; A moving, blurring, crossing B
// or coming back keeps its track. Threshold 65: A blurred is decided on its
// third frame (3 x 74 >= 195), B never (3 x 59 < 195); A's two blurred rows
// with B's first would be (74 + 74 + 59 >= 195).
TEST_F(RealRecognition, AFaceNeverCarriesOnAnotherPersonsTrack) {
  constexpr int kThreshold = 65;
  enum Who { A, B };
  struct Seen {
    Who who;
    const char* name;
    double sigma;
    cv::Point at;
  };
  auto a = [](cv::Point at, double sigma = 0) { return Seen{A, sigma > 0 ? "s3b" : "s1c", sigma, at}; };
  auto b = [](cv::Point at) { return Seen{B, "s4c", 0, at}; };
  const cv::Point left(40, 120), right(360, 120), middle(200, 120);
  struct Case {
    const char* what;
    std::vector<std::vector<Seen>> frames;
    bool aKeepsId;                     // A's id is the same on every frame
    std::vector<int> aAnswers, bAnswers;  // the search's, frame by frame; empty: A decided at once, B never
  } cases[] = {
      {"A and B swap places",
       {{a(left), b(right)}, {a(left), b(right)}, {b(left), a(right)}, {b(left), a(right)}, {b(left), a(right)},
        {b(left), a(right)}},
       false, {}, {}},
      {"B appears where A was a frame before",
       {{a(left)}, {a(left)}, {b(left), a(right)}, {b(left), a(right)}, {b(left), a(right)}, {b(left), a(right)}},
       false, {}, {}},
      {"B replaces a blurred, undecided A in place",
       {{a(left, 4)}, {a(left, 4)}, {b(left)}, {b(left)}, {b(left)}, {b(left)}, {b(left)}},
       false, {-1, -1}, {-1, -1, -1, -1, -2}},
      // B's box overlaps A's previous box more than A's own does.
      {"A steps out while B steps in",
       {{a(middle)}, {a(middle)}, {b({90, 120}), a({330, 120})}, {b({90, 120}), a({360, 120})},
        {b({90, 120}), a({400, 120})}, {b({90, 120}), a({400, 120})}},
       true, {}, {}},
      {"A moves", {{a({40, 120})}, {a({80, 130})}, {a({130, 140})}, {a({180, 130})}, {a({240, 120})}}, true, {}, {}},
      {"A sharp, blurred and sharp again",
       {{a(left)}, {a(left)}, {Seen{A, "s1c", 4, left}}, {Seen{A, "s1c", 4, {60, 120}}}, {a({60, 120})}}, true, {},
       {}},
      {"A blurred and undecided stays", {{a(left, 4)}, {a({50, 120}, 4)}, {a({60, 120}, 4)}, {a({60, 120}, 4)}},
       true, {-1, -1, 0, 0}, {}},
      {"A and B cross",
       {{a({40, 20}), b({360, 200})}, {a({100, 20}), b({300, 200})}, {a({160, 20}), b({240, 200})},
        {a({220, 20}), b({180, 200})}, {a({280, 20}), b({120, 200})}, {a({340, 20}), b({60, 200})}},
       true, {}, {}},
      {"A goes and comes back",
       {{a(left)}, {a({100, 120})}, {a({160, 120})}, {a({100, 120})}, {a(left)}}, true, {}, {}},
  };
  const Feature& gallery = features_[IndexOf("s1c")];
  const int perPerson[1] = {1};
  auto engine = NewEngine();
  ASSERT_TRUE(engine);
  Oculen& e = *engine;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    QVFACEINFOEX faces[QV_MAX_FACES] = {};
    int count = 0;
    std::map<int, Who> lastIds;  // the previous frame's ids and whose they were
    std::map<Who, Feature> lastProbes;
    std::vector<int> aIds, answers[2];
    std::vector<std::string> wrongs;  // what a face took from the other person
    float sameLow = 2, otherHigh = -1;  // scores against the previous frame's faces
    for (size_t frame = 0; frame < c.frames.size(); ++frame) {
      const auto& seen = c.frames[frame];
      std::vector<Shown> shown;
      for (const Seen& s : seen) shown.push_back({s.name, s.sigma, s.at});
      const cv::Mat image = Frame(shown);
      ASSERT_EQ(e.qvTrackFace(image.data, image.cols, image.rows, &count, faces), 0) << "frame " << frame;
      ASSERT_EQ(count, int(seen.size())) << "frame " << frame;
      std::map<int, Who> ids;
      std::map<Who, Feature> probes;
      for (int i = 0; i < count; ++i) {
        QVFACEINFOEX& face = faces[i];
        const cv::Point centre(face.x + face.width / 2, face.y + face.height / 2);
        auto s = std::find_if(seen.begin(), seen.end(),
                              [&](const Seen& q) { return cv::Rect(q.at, cv::Size(240, 240)).contains(centre); });
        ASSERT_NE(s, seen.end()) << "frame " << frame;
        const Who who = s->who;
        const std::string at = "frame " + std::to_string(frame) + (who == A ? ", A: " : ", B: ");
        ids[face.trackId] = who;
        if (lastIds.count(face.trackId) && lastIds[face.trackId] != who)
          wrongs.push_back(at + "the other's id " + std::to_string(face.trackId));
        if (who == B && (face.identified != 0 || face.galleryIndex != -1 || (answers[B].empty() && face.matchScore != -1)))
          wrongs.push_back(at + "tracked as identified " + std::to_string(face.identified) + ", person " +
                           std::to_string(face.galleryIndex) + ", score " + std::to_string(face.matchScore));
        if (who == A) aIds.push_back(face.trackId);
        Feature& probe = probes[who];
        probe.resize(QV_FACE_FEATURE_SIZE);
        ASSERT_EQ(e.qvExtractFeature(image.data, image.cols, image.rows, 1, &face, probe.data()), 0);
        for (const auto& [before, last] : lastProbes)
          (before == who ? sameLow : otherHigh) =
              before == who ? std::min(sameLow, Score(probe, last)) : std::max(otherHigh, Score(probe, last));
        answers[who].push_back(e.qvSearchFeature(gallery.data(), 1, perPerson, 1, kThreshold, probe.data(), &face));
        if (who == B && face.identified != 0) wrongs.push_back(at + "identified as person " + std::to_string(face.galleryIndex));
      }
      ASSERT_EQ(ids.size(), seen.size()) << "frame " << frame << ": two faces on one id";
      lastIds = ids;
      lastProbes = probes;
    }
    std::printf("%s: a face against its own last feature %.4f or more", c.what, sameLow);
    if (otherHigh >= 0) std::printf(", against the other's %.4f or less", otherHigh);
    std::printf("\n");
    EXPECT_EQ(wrongs, std::vector<std::string>());
    if (c.aKeepsId) {
      EXPECT_EQ(std::set<int>(aIds.begin(), aIds.end()).size(), 1u) << "A's ids";
    }
    EXPECT_EQ(answers[A], c.aAnswers.empty() ? std::vector<int>(aIds.size(), 0) : c.aAnswers);
    if (!c.bAnswers.empty()) {
      EXPECT_EQ(answers[B], c.bAnswers);
    }
  }
  e.qvFreeAlg();
}

}  // namespace
