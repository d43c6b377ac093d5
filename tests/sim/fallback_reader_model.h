#pragma once
// The fallback fingerprint reader behind a CD-ROM interface: its vendor
// SCSI commands, image halves, calibration record and message commands.
#include <array>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/scsi.h"

namespace sim {

class FallbackReaderModel {
 public:
  FallbackReaderModel();
  qv::dev::ScsiResult execute(const uint8_t* cdb, size_t cdbLen, qv::dev::ScsiDir dir, uint8_t* buf, size_t len);

  void setImage(const std::vector<uint8_t>& img);
  void setFinger(bool on);
  std::vector<std::vector<uint8_t>> messages() const;  // request messages in order
  std::array<uint8_t, 44> calibration() const;
  int imageReads() const;

  // Set before use (or under no concurrent exchange).
  std::string version = "FBR-640 V1.02";
  uint16_t versionStatus = 0x3000;
  bool silent = false;          // no reply ever comes
  size_t halfBytes = 46080;     // what each image half delivers
  bool imageFails = false;      // image transfers fail outright
  std::vector<uint8_t> info;    // 1024 bytes: UTF-16LE text
  std::array<uint8_t, 44> storedCalibration{};

 private:
  mutable std::mutex mu_;
  std::vector<uint8_t> image_;
  bool finger_ = false;
  int imageReads_ = 0;
  std::vector<std::vector<uint8_t>> messages_;
  std::vector<uint8_t> reply_;
};

}  // namespace sim
