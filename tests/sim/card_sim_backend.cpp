/*
 * Presents in-memory card reader models as HID devices. A model's index becomes its path, open
 * turns that path back into a device, and the device forwards class requests to the model. The
 * claim lives in the model, while each device remembers whether it holds it. Devices only borrow
 * their model, so the backend must outlive them.
 */
#include "card_sim_backend.h"

#include <cstdlib>

namespace sim {

namespace {

constexpr char kPrefix[] = "hid#card/";

class CardSimDevice final : public qv::dev::HidDevice {
 public:
  explicit CardSimDevice(CardReaderModel& m) : m_(m) {}
  ~CardSimDevice() override {
    // Only the holder lets go; a device that was refused must not end another's claim.
    if (claimed_) m_.release();
  }
  std::optional<qv::dev::ReportLengths> reportLengths() override { return qv::dev::ReportLengths{4096, 65, 0}; }
  // The reader moves its reports through the class requests only.
  qv::dev::IoResult write(const uint8_t*, size_t, int) override { return {qv::dev::IoStatus::Error, 0}; }
  qv::dev::IoResult read(uint8_t*, size_t, int) override { return {qv::dev::IoStatus::Timeout, 0}; }
  qv::dev::IoResult setOutputReport(const uint8_t* report, size_t n) override {
    if (!m_.output(report, n)) return {qv::dev::IoStatus::Error, 0};
    return {qv::dev::IoStatus::Ok, n};
  }
  qv::dev::IoResult getInputReport(uint8_t* buf, size_t capacity) override {
    return {qv::dev::IoStatus::Ok, m_.input(buf, capacity)};
  }
  // A repeated claim never reaches the model, so one release matches it.
  bool claimExclusive() override { return claimed_ = claimed_ || m_.claim(); }
  qv::dev::Claim claimInTurn(int waitMs) override {
    if (claimed_) return qv::dev::Claim::kTaken;
    qv::dev::Claim c = m_.claimInTurn(waitMs);
    claimed_ = c == qv::dev::Claim::kTaken;
    return c;
  }

 private:
  CardReaderModel& m_;
  bool claimed_ = false;
};

}  // namespace

CardReaderModel& CardSimBackend::add() {
  // Held by pointer, so references given out earlier survive the vector growing.
  models_.push_back(std::make_unique<CardReaderModel>());
  return *models_.back();
}

std::vector<qv::dev::HidInfo> CardSimBackend::enumerate() {
  std::vector<qv::dev::HidInfo> out;
  for (size_t i = 0; i < models_.size(); ++i)
    out.push_back({kPrefix + std::to_string(i), models_[i]->vendorId, models_[i]->productId});
  return out;
}

std::unique_ptr<qv::dev::HidDevice> CardSimBackend::open(const std::string& path) {
  if (path.rfind(kPrefix, 0) != 0) return nullptr;
  // sizeof counts the terminating zero, hence the minus 1: "hid#card/12" is parsed from "12".
  size_t i = std::strtoul(path.c_str() + sizeof kPrefix - 1, nullptr, 10);
  if (i >= models_.size()) return nullptr;
  return std::make_unique<CardSimDevice>(*models_[i]);
}

}  // namespace sim
