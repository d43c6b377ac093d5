#pragma once
// The fingerprint API's tests: a simulated reader behind the platform, the
// library's shared flags under a name of this test's own, and scripted
// algorithm entries (the real stages may not be built yet).
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "fallback.h"
#include "image_mark.h"
#include "reader.h"
#include "shared_state.h"
#include "sim_backends.h"

namespace fpapitest {

// What the scripted algorithm answers. Templates match when their byte 100
// agrees (similarity `hit`, else `miss`), unless `similarity` is set (>= 0).
struct Script {
  std::atomic<float> similarity{-1}, hit{0.9f}, miss{0.1f};
  std::atomic<int> matchRc{1}, extractRc{1}, qualityRc{1}, initRc{1};
  std::atomic<int> templateQuality{60};
  std::atomic<int> extracts{0};
};
Script& S();
extern const prindle::Algorithm kScripted;

// A 256 x 360 image that rates 49: left half a fine checkerboard.
std::vector<uint8_t> HalfFinger();

// A shared state name no other test process uses.
std::string UniqueStateName();

class SimFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // The requests of one command the host sent.
  std::vector<sim::Request> requests(uint8_t cmd) const;
  // The image the reader delivers, as the upload stamps it.
  std::vector<uint8_t> delivered() const;

  sim::SimHidBackend hid;
  sim::ScopedBackends scoped{&hid};
  sim::HidReaderModel* model = nullptr;
  std::string stateName;
  std::unique_ptr<prindle::SharedCaptureState> state;
  prindle::SharedCaptureState* previous = nullptr;
  const prindle::Algorithm* previousAlg = nullptr;
};

}  // namespace fpapitest
