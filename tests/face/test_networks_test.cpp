// The test networks load in the network library and give the outputs, shapes
// and values that the engine's steps read.
#include <gtest/gtest.h>

#include <opencv2/dnn.hpp>

#include "netkit.h"

namespace {

// A null config of length 0 makes OpenCV build the network from the binary graph in memory alone.
cv::dnn::Net Tf(const std::string& graph) {
  return cv::dnn::readNetFromTensorflow(graph.data(), graph.size(), nullptr, 0);
}

// Image i is uniform with grey 40 + 30 * i, so a batch of three holds 40, 70 and 100 and its rows
// come from different inputs. Scalar::all fills every channel, which lets one helper serve 1- and
// 3-channel networks.
cv::Mat Blob(int batch, int channels, int side) {
  std::vector<cv::Mat> images;
  for (int i = 0; i < batch; ++i) images.emplace_back(side, side, CV_8UC(channels), cv::Scalar::all(40 + 30 * i));
  // The mean is subtracted before the scaling by 1/128: grey 40 becomes (40 - 127.5) / 128 =
  // -0.68359375. The empty size keeps the images as they are.
  return cv::dnn::blobFromImages(images, 0.0078125, cv::Size(), cv::Scalar(127.5, 127.5, 127.5), false, false,
                                 CV_32F);
}

// Reads the sizes through size.p because rows and cols are -1 for a Mat with more than two
// dimensions.
std::vector<int> Shape(const cv::Mat& m) { return std::vector<int>(m.size.p, m.size.p + m.dims); }

TEST(TestNetworks, CascadeStages) {
  auto blocks = netkit::TestModelBlocks("FaceDetect");
  ASSERT_EQ(blocks.size(), 3u);
  // Stage 1: one 24 x 24 window every 4 pixels, as many cells as fit.
  cv::dnn::Net s1 = Tf(blocks[0]);
  // Mat takes rows first, so this level is 140 high and 100 wide; unequal sides reveal swapped
  // axes.
  cv::Mat level(140, 100, CV_8UC3, cv::Scalar::all(90));
  s1.setInput(cv::dnn::blobFromImage(level, 0.0078125, cv::Size(), cv::Scalar(127.5, 127.5, 127.5)), "input_image");
  std::vector<cv::Mat> out;
  s1.forward(out, std::vector<cv::String>{"conv5_1/Conv2D", "conv5_2/Conv2D"});
  // The order is batch, channels, rows, columns: (140 - 24) / 4 + 1 = 30 rows and (100 - 24) / 4 +
  // 1 = 20 columns.
  EXPECT_EQ(Shape(out[0]), (std::vector<int>{1, 8, 30, 20}));
  EXPECT_EQ(Shape(out[1]), (std::vector<int>{1, 16, 30, 20}));
  // Face logit of anchor 0: 8 x the centre's blob value - 4.
  EXPECT_FLOAT_EQ(out[0].ptr<float>(0, 1)[0], 8 * (90 - 127.5f) / 128 - 4);
  EXPECT_FLOAT_EQ(out[0].ptr<float>(0, 3)[0], -20);  // other anchors never fire
  EXPECT_FLOAT_EQ(out[1].ptr<float>(0, 4)[0], netkit::kStage1Regression[0]);

  for (int stage : {1, 2}) {
    cv::dnn::Net net = Tf(blocks[size_t(stage)]);
    int side = stage == 1 ? 24 : 48;
    net.setInput(Blob(3, 3, side), "input_image");
    std::vector<cv::String> names = {"cls_fc/Softmax", "bbox_fc/MatMul"};
    if (stage == 2) names.push_back("landmark_fc/MatMul");
    net.forward(out, names);
    EXPECT_EQ(Shape(out[0]), (std::vector<int>{3, 2}));
    // Row 2 is the last image of the batch, so the check also covers that every batch item is
    // processed.
    EXPECT_NEAR(out[0].at<float>(2, 1), netkit::kStageScore, 1e-5);
    EXPECT_EQ(Shape(out[1]), (std::vector<int>{3, 4}));
    if (stage == 2) {
      EXPECT_EQ(Shape(out[2]), (std::vector<int>{3, 10}));
      EXPECT_NEAR(out[2].at<float>(1, 4), 0.5f, 1e-6);
    }
  }
}

TEST(TestNetworks, Classifiers) {
  struct Case {
    const char* model;
    size_t block;
    int channels, side;
    const char* input;
    const char* output;  // "" for the default output
    std::vector<float> expected;
  } cases[] = {
      {"FaceQuality", 0, 3, 24, "input_image", "softmax/Softmax", {0.0995f, 0.9005f}},
      {"FaceMaskDetect", 0, 3, 48, "input_image", "Softmax", {0.875f, 0.125f}},
      {"FaceMaskAlign", 0, 3, 48, "input_image", "landmark_fc/MatMul", {0.1f, 0.2f, 0.9f, 0.8f}},
      {"LivenessDetect", 0, 3, 112, "", "", {0.065f, 0.935f}},
      {"LivenessDetect", 1, 1, 112, "", "", {0.085f, 0.915f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.model) + " block " + std::to_string(c.block));
    cv::dnn::Net net = Tf(netkit::TestModelBlocks(c.model)[c.block]);
    net.setInput(Blob(1, c.channels, c.side), c.input);
    cv::Mat out = net.forward(c.output);
    // Stops here on a wrong size, since the loop below would otherwise read past the end of the
    // output.
    ASSERT_EQ(out.total(), c.expected.size());
    for (size_t i = 0; i < c.expected.size(); ++i) EXPECT_NEAR(out.ptr<float>()[i], c.expected[i], 1e-5);
  }
}

TEST(TestNetworks, RecognisersSeparateFaces) {
  for (auto [model, output] : {std::pair{"FaceRecog", "fc1_scale"}, std::pair{"FaceMaskRecog", "pre_fc1"}}) {
    SCOPED_TRACE(model);
    auto blocks = netkit::TestModelBlocks(model);
    ASSERT_EQ(blocks.size(), 2u);
    cv::dnn::Net net = cv::dnn::readNetFromCaffe(blocks[0].data(), blocks[0].size(), blocks[1].data(),
                                                 blocks[1].size());
    auto run = [&](const cv::Mat& face) {
      // The last argument swaps the first and third channel, unlike the blobs above: face a,
      // filled with (20, 200, 90), enters the network as 90, 200, 20.
      net.setInput(cv::dnn::blobFromImage(face, 0.0078125, cv::Size(), cv::Scalar(127.5, 127.5, 127.5), true));
      // The returned Mat can share memory with the network, which the next run overwrites. Without
      // the clone, fa and fa2 could be the same data and their comparison would prove nothing.
      return net.forward(output).clone();
    };
    cv::Mat a(112, 112, CV_8UC3, cv::Scalar(20, 200, 90)), b(112, 112, CV_8UC3, cv::Scalar(200, 30, 160));
    cv::Mat fa = run(a), fa2 = run(a), fb = run(b);
    ASSERT_EQ(fa.total(), 128u);
    EXPECT_EQ(cv::norm(fa, fa2), 0.0);
    EXPECT_GT(cv::norm(fa, fb), 0.1);
  }
}

}  // namespace
