// The device-side feature interface through libDactyr, on the simulated
// mass-storage reader.
#include <gtest/gtest.h>

#include <vector>

#include "dactyr.h"
#include "sim_backends.h"

namespace {

class Gbfp : public ::testing::Test {
 protected:
  void SetUp() override { model = &scsi.addReader(); }
  void TearDown() override {
    EXPECT_EQ(GBFP_End(), 1);
    for (auto& v : model->violations()) ADD_FAILURE() << v;
  }
  std::vector<uint16_t> commands() const {
    std::vector<uint16_t> out;
    for (auto& r : model->log()) out.push_back(r.command);
    return out;
  }

  sim::SimScsiBackend scsi;
  sim::ScopedBackends scoped{nullptr, &scsi};
  sim::StorageReaderModel* model = nullptr;
  std::vector<unsigned char> image = std::vector<unsigned char>(92160, 0x41);
  unsigned char feature[512] = {};
};

TEST_F(Gbfp, ExtractAndMatchOnTheReader) {
  float score = -1;
  EXPECT_EQ(GBFP_FeatureExtract(0, 0, image.data(), feature), -1);  // nothing begun
  EXPECT_EQ(GBFP_FeatureMatch(feature, feature, &score), -1);
  EXPECT_EQ(score, 0.0f);
  EXPECT_TRUE(commands().empty());

  ASSERT_EQ(GBFP_Begin(), 1);
  ASSERT_EQ(GBFP_FeatureExtract(7, 8, image.data(), feature), 1);
  EXPECT_EQ(std::vector<uint8_t>(feature, feature + 512), model->feature);
  ASSERT_EQ(GBFP_FeatureMatch(feature, feature, &score), 1);
  EXPECT_FLOAT_EQ(score, 42.5f);
  model->gbfpScore = 0;
  ASSERT_EQ(GBFP_FeatureMatch(feature, feature, &score), 1);
  EXPECT_EQ(score, 0.0f);
  EXPECT_EQ(commands(), (std::vector<uint16_t>{1, 3, 4, 4}));
  // The image went to the reader whole.
  auto log = model->log();
  ASSERT_EQ(log[1].payloads.size(), 1u);
  EXPECT_EQ(log[1].payloads[0].size(), 92160u + 6);
  EXPECT_EQ(log[1].payloads[0][6], 0x41);

  // A second begin ends and closes the first device before it searches.
  model->clearLog();
  ASSERT_EQ(GBFP_Begin(), 1);
  EXPECT_EQ(commands(), (std::vector<uint16_t>{2, 1}));
  EXPECT_EQ(GBFP_End(), 1);
  EXPECT_EQ(GBFP_FeatureExtract(0, 0, image.data(), feature), -1);
}

TEST_F(Gbfp, FailuresCollapseToMinusOne) {
  // Refused begin: -1, and the device stays open until the next end.
  model->status[1] = 0x31;
  model->value[1] = 5;
  EXPECT_EQ(GBFP_Begin(), -1);
  model->status.clear();
  EXPECT_EQ(GBFP_End(), 1);
  EXPECT_EQ(commands(), (std::vector<uint16_t>{1, 2}));

  ASSERT_EQ(GBFP_Begin(), 1);
  // A refused extraction is a failure even when its value reads 0.
  model->status[3] = 0x31;
  model->value[3] = 0;
  EXPECT_EQ(GBFP_FeatureExtract(0, 0, image.data(), feature), -1);
  model->status.clear();
  // A match whose closing status is not success: -1 and score 0.
  float score = -1;
  model->closingStatus = 0x31;
  EXPECT_EQ(GBFP_FeatureMatch(feature, feature, &score), -1);
  EXPECT_EQ(score, 0.0f);
  EXPECT_EQ(GBFP_FeatureMatch(feature, feature, nullptr), -1);
  EXPECT_EQ(GBFP_FeatureExtract(0, 0, nullptr, feature), -1);
}

TEST(GbfpNoReader, BeginAnswers4097) {
  sim::SimScsiBackend scsi;
  sim::ScopedBackends scoped{nullptr, &scsi};
  EXPECT_EQ(GBFP_Begin(), 4097);
  scsi.devices.emplace_back(qv::dev::ScsiClass::CdRom, "Other Vendor Device    0100");
  EXPECT_EQ(GBFP_Begin(), 4097);
  EXPECT_EQ(GBFP_End(), 1);
}

}  // namespace
