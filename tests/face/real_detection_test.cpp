// Detection with the trained networks on real photos: every clearly visible
// face found where it is, nothing found where there is no face; the quality,
// liveness and two-point landmark networks agree on the faces found. Skipped
// when the model folder or the photos are not there.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <string>
#include <vector>

#include "oculen.h"

namespace {

namespace fs = std::filesystem;

const std::string kModels = QV_REAL_FACE_MODELS;
const std::string kPhotos = QV_FACE_PHOTOS;
const std::string kPrints = QV_FINGER_IMAGES;

// A face box: centre and side in photo pixels.
struct Face {
  int cx, cy, side;
};
struct Photo {
  const char* file;
  int counted;              // clearly visible faces, counted by eye
  std::vector<Face> faces;  // where the networks must find them
  // Counted faces that the trained networks do not find (also not with
  // their publisher's own pyramid and thresholds), and boxes they give
  // where there is no face; the test keeps both so that a change shows.
  std::vector<Face> missed;
  std::vector<Face> extra;
};

// The sample photos, 1920 pixels wide. Boxes are rough: a found box matches
// when its centre lies within a third of the expected side and its longer
// side within a factor 1.5 of it.
const std::vector<Photo> kFacePhotos = {
    {"sample1.jpg", 3, {{933, 540, 239}, {1580, 321, 228}, {498, 480, 241}}, {}, {}},
    {"sample2.jpg", 3, {{1539, 282, 225}},
     {{467, 283, 200},  // in profile
      {1000, 340, 180}},  // looking down
     {}},
    {"sample3.jpg", 3, {{1176, 352, 316}, {1595, 429, 306}, {689, 461, 275}}, {}, {}},
    {"sample4.jpg", 4, {{1073, 299, 240}, {1346, 268, 213}, {740, 178, 223}, {352, 324, 248}}, {},
     {{1035, 943, 81}}},  // a pattern of the dress
    {"sample5.jpg", 5, {{680, 538, 243}, {1502, 525, 289}, {1198, 315, 225}, {863, 221, 235}, {468, 1019, 299}}, {}, {}},
    {"sample6.jpg", 4, {{362, 629, 282}, {767, 483, 305}, {1587, 404, 303}, {1270, 449, 277}}, {}, {}},
};

// Pictures without a face: regions of the photos, and fingerprints.
struct Region {
  const char* file;
  cv::Rect rect;  // empty: the whole picture
};
const std::vector<Region> kNoFace = {
    {"sample1.jpg", {0, 700, 700, 580}},   // a chequered shirt and a glass
    {"sample3.jpg", {0, 700, 900, 580}},   // a chair, a hand, a glass
    {"sample4.jpg", {1400, 500, 520, 780}},  // a dress against a wall
    {"101_1.tif", {}},
    {"105_3.tif", {}},
    {"110_8.tif", {}},
};

struct Found {
  int count = 0;
  std::vector<QVFACEINFOEX> faces = std::vector<QVFACEINFOEX>(100);
  int code = 0;
};

class RealDetection : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ready_ = fs::exists(fs::path(kModels) / "QARVEN_V5.0.0_FaceDetect.model") && wqInitAlg(kModels.c_str()) == 0;
  }
  static void TearDownTestSuite() { wqFreeAlg(); }
  void SetUp() override {
    if (!ready_) GTEST_SKIP() << "no usable model folder at " << kModels;
  }

  static Found Detect(const cv::Mat& image) {
    Found f;
    f.code = wqDetectFaceRGB(image.data, image.cols, image.rows, f.faces.data(), &f.count, nullptr);
    return f;
  }
  static cv::Mat Read(const std::string& path) {
    cv::Mat image = cv::imread(path, cv::IMREAD_COLOR);
    return image.isContinuous() ? image : image.clone();
  }

  static bool ready_;
};
bool RealDetection::ready_ = false;

void Print(const std::string& name, const Found& f) {
  std::printf("%s: code %d, %d faces\n", name.c_str(), f.code, f.count);
  for (int i = 0; i < std::min(f.count, 100); ++i) {
    const QVFACEINFOEX& r = f.faces[size_t(i)];
    std::printf("  box %d %d %d %d centre %d %d quality %d liveness %d points", r.x, r.y, r.width, r.height,
                r.x + r.width / 2, r.y + r.height / 2, r.quality, r.liveness);
    for (int j = 0; j < 7; ++j) std::printf(" (%d,%d)", r.pointX[j], r.pointY[j]);
    std::printf("\n");
  }
}

bool Matches(const QVFACEINFOEX& r, const Face& e) {
  const double side = std::max(r.width, r.height);
  const double dx = r.x + r.width / 2.0 - e.cx, dy = r.y + r.height / 2.0 - e.cy;
  return std::hypot(dx, dy) <= e.side / 3.0 && side <= e.side * 1.5 && side * 1.5 >= e.side;
}

bool HasBox(const Found& f, const Face& e) {
  for (int i = 0; i < std::min(f.count, 100); ++i)
    if (Matches(f.faces[size_t(i)], e)) return true;
  return false;
}

TEST_F(RealDetection, FindsEveryFaceOfThePhotos) {
  for (const Photo& photo : kFacePhotos) {
    SCOPED_TRACE(photo.file);
    ASSERT_EQ(photo.faces.size() + photo.missed.size(), size_t(photo.counted));
    const cv::Mat image = Read(kPhotos + "/" + photo.file);
    if (image.empty()) GTEST_SKIP() << "no photo " << photo.file;
    Found f = Detect(image);
    ASSERT_EQ(f.code, 0);
    EXPECT_EQ(wqFaceQualityRGB(image.data, image.cols, image.rows, &f.count, f.faces.data()), 0);
    EXPECT_EQ(wqVisLivenessDetect(image.data, image.cols, image.rows, f.count, f.faces.data()), 0);
    Print(photo.file, f);
    EXPECT_EQ(f.count, int(photo.faces.size() + photo.extra.size()));
    for (const Face& e : photo.faces)
      EXPECT_TRUE(HasBox(f, e)) << "no box near (" << e.cx << ", " << e.cy << ") of side " << e.side;
    for (const Face& e : photo.extra)
      EXPECT_TRUE(HasBox(f, e)) << "the known false box near (" << e.cx << ", " << e.cy << ") is gone";
    for (int i = 0; i < std::min(f.count, 100); ++i) {
      const QVFACEINFOEX& r = f.faces[size_t(i)];
      auto inside = [&r](double x, double y) {
        return x >= r.x && x <= r.x + r.width && y >= r.y && y <= r.y + r.height;
      };
      // The five key points of detection lie in their box, and so does the
      // middle of the two-point landmarks (the aligned face's centre).
      for (int j = 0; j < 5; ++j) EXPECT_TRUE(inside(r.pointX[j], r.pointY[j])) << "point " << j << " of face " << i;
      // Eyes (0, 1) above the mouth corners (3, 4), left before right.
      EXPECT_LT(r.pointX[0], r.pointX[1]) << "face " << i;
      EXPECT_LT(r.pointX[3], r.pointX[4]) << "face " << i;
      EXPECT_LT(r.pointY[0], r.pointY[3]) << "face " << i;
      EXPECT_LT(r.pointY[1], r.pointY[4]) << "face " << i;
      EXPECT_TRUE(inside((r.pointX[5] + r.pointX[6]) / 2.0, (r.pointY[5] + r.pointY[6]) / 2.0)) << "face " << i;
      // A crisp face is a good one, and these are people, not pictures.
      EXPECT_GE(r.quality, 50) << "face " << i;
      EXPECT_GE(r.liveness, 50) << "face " << i;
    }
  }
}

TEST_F(RealDetection, FindsNoFaceWhereThereIsNone) {
  for (const Region& region : kNoFace) {
    SCOPED_TRACE(region.file);
    const bool print = std::string(region.file).find(".tif") != std::string::npos;
    cv::Mat image = Read((print ? kPrints : kPhotos) + "/" + region.file);
    if (image.empty()) GTEST_SKIP() << "no picture " << region.file;
    if (!region.rect.empty()) image = image(region.rect).clone();
    const Found f = Detect(image);
    EXPECT_EQ(f.code, QV_FACE_NOT_DETECTED);
    EXPECT_EQ(f.count, 0);
  }
}

}  // namespace
