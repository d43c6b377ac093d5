#pragma once
// The card library over a simulated reader plugged in under the platform.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "card_sim_backend.h"
#include "platform/device.h"

namespace cardtest {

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
    old_ = qv::dev::SetBackends({&backend, nullptr, nullptr});
    reader = &backend.add();
  }
  void TearDown() override {
    qv::dev::SetBackends(old_);
    auto v = reader->violations();
    EXPECT_TRUE(v.empty()) << v.front();
  }
  // Frames in hex, host's ('>') and reader's ('<'), since the log was cleared.
  std::vector<std::string> frames() const {
    std::vector<std::string> out;
    for (const auto& r : reader->log()) out.push_back((r.fromHost ? "> " : "< ") + sim::Hex(r.bytes));
    return out;
  }
  std::vector<std::string> hostFrames() const {
    std::vector<std::string> out;
    for (const auto& r : reader->log())
      if (r.fromHost) out.push_back(sim::Hex(r.bytes));
    return out;
  }

  sim::CardSimBackend backend;
  sim::CardReaderModel* reader = nullptr;

 private:
  qv::dev::Backends old_;
};

}  // namespace cardtest
