#pragma once
// A reader simulator behind the platform's HID interface, and a handle on it
// opened through the library's own open path.
#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "hid_protocol.h"
#include "library.h"
#include "sim_backends.h"

namespace fpdtest {

inline std::vector<uint8_t> Bytes(const std::string& hex) {
  std::vector<uint8_t> out;
  std::istringstream in(hex);
  std::string b;
  while (in >> b) out.push_back(static_cast<uint8_t>(std::stoul(b, nullptr, 16)));
  return out;
}

class SimReader : public ::testing::Test {
 protected:
  void SetUp() override {
    model = &hid.add();
    ASSERT_EQ(dactyr::OpenHandle("hid#sim/0", &handle), 0);
    model->clearLog();
  }
  void TearDown() override {
    if (handle) {
      EXPECT_EQ(dactyr::CloseHandle(handle), 0);
    }
    EXPECT_TRUE(model->violations().empty()) << model->violations().front();
  }
  dactyr::HidChannel channel() { return {dactyr::Lib().hid, static_cast<dactyr::DriverHandle*>(handle->device)}; }
  // Requests the host wrote since the log was last cleared, by command.
  std::vector<sim::Request> requests(uint8_t cmd) const {
    std::vector<sim::Request> out;
    for (auto& r : model->log())
      if (r.command == cmd) out.push_back(r);
    return out;
  }

  sim::SimHidBackend hid;
  sim::ScopedBackends scoped{&hid};
  sim::HidReaderModel* model = nullptr;
  DeviceHandle* handle = nullptr;
};

}  // namespace fpdtest
