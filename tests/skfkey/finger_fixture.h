#pragma once
// The simulated key with its fingerprint sensor and template slots, and an
// application to keep templates under.
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "fixture.h"
#include "key_sensor.h"

namespace keytest {

class SensorKey : public SimKey {
 protected:
  void SetUp() override {
    key.sensor = &sensor;
    SimKey::SetUp();
    app = createApp();
    appId = key.apps.at("APP1").id;
    key.clearLog();
  }
  void TearDown() override {
    if (app) SKF_CloseApplication(app);
    SimKey::TearDown();
  }
  // The commands sent, without the bulk of the image blocks' answers.
  std::vector<std::string> insSent() const {
    std::vector<std::string> out;
    for (auto& e : key.log()) out.push_back(Hex({e.apdu.begin(), e.apdu.begin() + 2}).substr(3));
    return out;
  }

  // Runs body while another caller keeps loading tpl into the key; the
  // number of loads it made.
  int WhileAnotherCallerLoads(const std::vector<uint8_t>& tpl, const std::function<void()>& body) {
    std::atomic<bool> done{false};
    std::atomic<int> loads{0};
    std::thread other([&] {
      for (int i = 0; i < 100000 && !done; ++i)
        if (SKF_DownTz(app, 1, 0, tpl.data(), static_cast<INT32>(tpl.size())) == SAR_OK) ++loads;
    });
    body();
    done = true;
    other.join();
    return loads;
  }

  sim::KeySensor sensor;
  HAPPLICATION app = nullptr;
  uint16_t appId = 0;
};

// A grey pattern of the given size: every pixel differs from its neighbours.
inline std::vector<uint8_t> Pattern(int w, int h) {
  std::vector<uint8_t> v(static_cast<size_t>(w) * static_cast<size_t>(h));
  for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<uint8_t>((i * 7 + i / 256 * 13) % 251);
  return v;
}

}  // namespace keytest
