// The camera family on a real video file made here, and the paths where
// nothing opens.
#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "lentor.h"
#include "oculen_tools.h"

namespace {

constexpr int kW = 64, kH = 48, kFrames = 5;

// Frame i is one flat colour, easy to recognise after lossy coding.
cv::Scalar FrameColour(int i) { return cv::Scalar(40 * i, 200 - 30 * i, 100); }

class VideoFile : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = std::filesystem::temp_directory_path() / ("camera-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    path_ = (dir_ / "clip.avi").string();
    cv::VideoWriter writer(path_, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 10, cv::Size(kW, kH));
    ASSERT_TRUE(writer.isOpened());
    for (int i = 0; i < kFrames; ++i) writer.write(cv::Mat(kH, kW, CV_8UC3, FrameColour(i)));
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(dir_); }
  static std::filesystem::path dir_;
  static std::string path_;
};
std::filesystem::path VideoFile::dir_;
std::string VideoFile::path_;

TEST_F(VideoFile, OpenSizeCaptureClose) {
  for (auto open : {CamVideoOpen, CamIPOpen}) {
    QvCamera cam = open(path_.c_str());
    ASSERT_NE(nullptr, cam);
    EXPECT_EQ(kW, GetCamWidth(cam));
    EXPECT_EQ(kH, GetCamHeight(cam));
    std::vector<uint8_t> frame(kW * kH * 3 + 16, 0xEE);
    for (int i = 0; i < kFrames; ++i) {
      SCOPED_TRACE(i);
      ASSERT_EQ(1, CamCapture(cam, frame.data()));
      cv::Scalar want = FrameColour(i);
      for (int c = 0; c < 3; ++c) EXPECT_NEAR(want[c], frame[(kH / 2 * kW + kW / 2) * 3 + c], 6);
    }
    // The buffer's end stays untouched; after the last frame nothing more comes.
    EXPECT_EQ(std::vector<uint8_t>(16, 0xEE), std::vector<uint8_t>(frame.end() - 16, frame.end()));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(0, CamCapture(cam, frame.data()));
    EXPECT_EQ(1, CamClose(cam));
  }
}

TEST_F(VideoFile, SettingTheSizeOfAFileKeepsItsFramesWhole) {
  QvCamera cam = CamVideoOpen(path_.c_str());
  ASSERT_NE(nullptr, cam);
  // A file cannot change its size: the property stays, the frames fit.
  EXPECT_EQ(1, SetCamWidth(cam, 32));
  EXPECT_EQ(1, SetCamHeight(cam, 24));
  std::vector<uint8_t> frame(size_t(GetCamWidth(cam)) * GetCamHeight(cam) * 3);
  EXPECT_EQ(1, CamCapture(cam, frame.data()));
  CamClose(cam);
}

// Names that are no video file or stream address open nothing, at once: a
// FIFO without a writer would hold the caller. Nothing stays allocated (leak
// check of the test build).
TEST_F(VideoFile, NothingOpens) {
  for (int index : {-1, 63}) EXPECT_EQ(nullptr, CamUsbOpen(index)) << index;
  const std::string fifo = (dir_ / "fifo.avi").string(), link = (dir_ / "link.avi").string();
  ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
  std::filesystem::create_symlink(path_, link);
  const std::string concat = "concat:" + path_ + "|" + path_;
  for (const std::string& name : {std::string(), std::string("/no/such/clip.avi"),
                                  std::string("videotestsrc ! appsink"), dir_.string(), fifo, link, concat,
                                  "file:" + path_, std::string("/dev/null")})
    EXPECT_EQ(nullptr, CamIPOpen(name.c_str())) << name;
  EXPECT_EQ(nullptr, CamVideoOpen(nullptr));
}

// The camera library's family lives in the same process under its own names.
TEST(Cameras, CameraLibraryBesideTheFaceLibrary) {
  EXPECT_EQ(nullptr, Lentor_CamUsbOpen(63));
  EXPECT_EQ(1, Lentor_CamClose(nullptr));
  EXPECT_EQ(0, Lentor_GetCamWidth(nullptr));
  EXPECT_EQ(0, Lentor_GetCamHeight(nullptr));
  uint8_t frame[3];
  EXPECT_EQ(0, Lentor_CamCapture(nullptr, frame));
}

TEST(Cameras, NullHandle) {
  uint8_t frame[3];
  EXPECT_EQ(1, CamClose(nullptr));
  EXPECT_EQ(0, CamCapture(nullptr, frame));
  EXPECT_EQ(0, GetCamWidth(nullptr));
  EXPECT_EQ(0, GetCamHeight(nullptr));
  EXPECT_EQ(0, SetCamWidth(nullptr, 640));
  EXPECT_EQ(0, SetCamHeight(nullptr, 480));
}

}  // namespace
