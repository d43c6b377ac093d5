// The service's face commands over the real face library and a generated
// model folder. Image decoding comes from the network library's codecs here,
// so the commands are checked whatever the library's own decoder can do yet.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <opencv2/imgcodecs.hpp>

#include "base64.h"
#include "bmp.h"
#include "card.h"
#include "commands.h"
#include "model_fixture.h"
#include "oculen.h"
#include "oculen_tools.h"
#include "request.h"

namespace {

using selvane::Backends;

class FaceCommandsOnTheEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(qvmodel::WriteTestModelFolder(dir_.path(), qvmodel::NewModelKey()));
    b_ = selvane::LinkedBackends();
    const std::string folder = dir_.path();
    b_.initAlg = [folder](const char*) { return wqInitAlg(folder.c_str()); };
    b_.imageDecode = [](const uint8_t* data, int length, uint8_t* pixels, int* width, int* height) {
      cv::Mat m = cv::imdecode(cv::Mat(1, length, CV_8U, const_cast<uint8_t*>(data)), cv::IMREAD_COLOR);
      if (m.empty()) return -1;
      *width = m.cols, *height = m.rows;
      if (!pixels) return 0;
      std::memcpy(pixels, m.data, m.total() * 3);
      return 1;
    };
    std::string reply;
    ASSERT_EQ(Dispatch("FaceAlgIni", "", reply), 0);
  }
  void TearDown() override { wqFreeAlg(); }

  int Dispatch(const char* command, std::string data, std::string& reply) {
    selvane::Request r{command, 0, std::move(data)};
    return selvane::DispatchCommand(r, reply, b_);
  }

  // A 102 x 126 identity-card photo with one white spot (a face for the test
  // detector at 5, 2, 96 x 93), or none.
  static std::string Photo(bool withFace) {
    std::vector<uint8_t> pixels(102 * 126 * 3, 0);
    if (withFace)
      for (int y = 40; y < 52; ++y) std::memset(&pixels[(size_t(y) * 102 + 40) * 3], 255, 36);
    return selvane::Bmp24Bytes(pixels.data(), 102, 126);
  }

  std::string WriteFile(const std::string& name, const std::string& bytes) {
    std::string path = dir_.path() + "/" + name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  facetest::TempDir dir_;
  Backends b_;
};

TEST_F(FaceCommandsOnTheEngine, EnrolmentFromPhotoAndFileGiveOneFeature) {
  const std::string photo = Photo(true);
  ASSERT_EQ(photo.size(), selvane::kIdPhotoBmpSize);
  const std::string photoText = selvane::Base64Text(reinterpret_cast<const uint8_t*>(photo.data()), photo.size());
  ASSERT_EQ(photoText.size(), 51816u);

  std::string fromPhoto, fromFile, reply;
  ASSERT_EQ(Dispatch("EnrollIDPhoto", photoText, fromPhoto), 0);
  ASSERT_EQ(fromPhoto.size(), 696u);
  EXPECT_EQ(fromPhoto.substr(694), "==");
  uint8_t feature[520];
  ASSERT_TRUE(selvane::Base64DecodeExact(fromPhoto, 0, 696, feature, sizeof feature));
  EXPECT_EQ(std::memcmp(feature, "QV_V5.0", 7), 0);

  ASSERT_EQ(Dispatch("FaceEnroll", WriteFile("photo.bmp", photo), fromFile), 0);
  EXPECT_EQ(fromFile, fromPhoto);
  EXPECT_EQ(Dispatch("FaceMatch", fromPhoto + fromFile, reply), 0);

  // A photo without a face: the detection's code.
  EXPECT_EQ(
      Dispatch("EnrollIDPhoto",
               selvane::Base64Text(reinterpret_cast<const uint8_t*>(Photo(false).data()), selvane::kIdPhotoBmpSize),
               reply),
      13);
  EXPECT_EQ(Dispatch("FaceEnroll", WriteFile("text.txt", "not an image"), reply), -3);
  EXPECT_EQ(Dispatch("FaceEnroll", dir_.path() + "/missing.bmp", reply), -2);

  // Without the engine: 12 from the enrolments, -1 from the match.
  EXPECT_EQ(Dispatch("FaceAlgFree", "", reply), 0);
  EXPECT_EQ(Dispatch("EnrollIDPhoto", photoText, reply), 12);
  EXPECT_EQ(Dispatch("FaceEnroll", WriteFile("photo.bmp", photo), reply), 12);
  EXPECT_EQ(Dispatch("FaceMatch", fromPhoto + fromFile, reply), -1);
}

// Image files whose data end early, through the library's own decoder: the
// command answers the decode's refusal (-3 from the size query of a JPEG or
// PNG, the BMP reader's -4 for missing rows) and enrols nothing from the part
// that did arrive.
TEST_F(FaceCommandsOnTheEngine, ImagesCutShortAreNotEnrolled) {
  b_.imageDecode = ImageDecode;
  const std::string bmp = Photo(true);
  cv::Mat pixels = cv::imdecode(cv::Mat(1, int(bmp.size()), CV_8U, const_cast<char*>(bmp.data())), cv::IMREAD_COLOR);
  ASSERT_FALSE(pixels.empty());
  // Dark noise below the face, so that the first half of a compressed file
  // already holds the face's rows.
  uint32_t seed = 7;
  for (int y = 70; y < pixels.rows; ++y)
    for (int x = 0; x < pixels.cols * 3; ++x) {
      seed = seed * 1103515245u + 12345u;
      pixels.ptr(y)[x] = uint8_t((seed >> 16) % 48);
    }
  auto encoded = [&](const char* ext) {
    std::vector<uint8_t> bytes;
    EXPECT_TRUE(cv::imencode(ext, pixels, bytes));
    return std::string(bytes.begin(), bytes.end());
  };
  const struct {
    const char* name;
    std::string file;
    int cut;  // the answer for the first half of the file
  } cases[] = {
      {"photo.bmp", encoded(".bmp"), QV_IMAGE_BMP_SHORT},
      {"photo.jpg", encoded(".jpg"), -3},
      {"photo.png", encoded(".png"), -3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string reply;
    ASSERT_EQ(Dispatch("FaceEnroll", WriteFile(c.name, c.file), reply), 0);
    EXPECT_EQ(reply.size(), 696u);
    reply.clear();
    EXPECT_EQ(Dispatch("FaceEnroll", WriteFile(c.name, c.file.substr(0, c.file.size() / 2)), reply), c.cut);
    EXPECT_EQ(reply, "");
  }
}

}  // namespace
