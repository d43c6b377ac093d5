#pragma once
// Card readers behind the platform's HID interface at "hid#card/<n>", so the
// card library above runs unchanged.
#include <memory>
#include <string>
#include <vector>

#include "card_reader_model.h"
#include "platform/hid.h"

namespace sim {

class CardSimBackend final : public qv::dev::HidBackend {
 public:
  CardReaderModel& add();
  CardReaderModel& model(size_t i = 0) { return *models_.at(i); }
  std::vector<qv::dev::HidInfo> enumerate() override;
  std::unique_ptr<qv::dev::HidDevice> open(const std::string& path) override;

 private:
  std::vector<std::unique_ptr<CardReaderModel>> models_;
};

}  // namespace sim
