// The HID backend of the simulator build of the platform library: one
// simulated card reader whose cards come from files in the folder named by
// QV_CARD_SIM_DIR, read again at every open so a test can change them
// between requests:
//   idcard      the identity card: 256 bytes of text, the 1024-byte photo,
//               and optionally the 1024-byte fingerprint block
//   iccard      "A" or "B": a contactless card of that type in the field
//   frames.log  written: every frame, "> " host and "< " reader, in hex
//   violations  written: the host's protocol violations, one a line
//   lock        the lock file that stands for the reader's exclusive open
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>

#include "card_sim_backend.h"

namespace qv::dev {

namespace {

std::vector<uint8_t> FileBytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return {};
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

class ScenarioBackend final : public HidBackend {
 public:
  explicit ScenarioBackend(std::string dir) : dir_(std::move(dir)) {
    if (dir_.empty()) return;
    sim::CardReaderModel& m = sim_.add();
    m.lockPath = dir_ + "/lock";
    m.logFile = dir_ + "/frames.log";
  }
  std::vector<HidInfo> enumerate() override { return sim_.enumerate(); }
  std::unique_ptr<HidDevice> open(const std::string& path) override {
    if (dir_.empty()) return nullptr;
    std::lock_guard<std::mutex> l(mu_);
    reportViolations();
    sim::CardReaderModel& m = sim_.model();
    auto id = FileBytes(dir_ + "/idcard");
    if (id.size() >= 1280) {
      sim::IdCardImage card;
      card.text.assign(id.begin(), id.begin() + 256);
      card.photo.assign(id.begin() + 256, id.begin() + 1280);
      if (id.size() >= 2304) card.finger.assign(id.begin() + 1280, id.begin() + 2304);
      m.idCard = card;
    } else {
      m.idCard.reset();
    }
    auto ic = FileBytes(dir_ + "/iccard");
    if (!ic.empty() && ic[0] == 'A')
      m.icCard = sim::TypeACard();
    else if (!ic.empty() && ic[0] == 'B')
      m.icCard = sim::TypeBCard();
    else
      m.icCard.reset();
    return sim_.open(path);
  }

 private:
  void reportViolations() {
    auto v = sim_.model().violations();
    if (v.size() <= reported_) return;
    if (FILE* f = std::fopen((dir_ + "/violations").c_str(), "a")) {
      for (size_t i = reported_; i < v.size(); ++i) std::fprintf(f, "%s\n", v[i].c_str());
      std::fclose(f);
    }
    reported_ = v.size();
  }

  std::string dir_;
  sim::CardSimBackend sim_;
  std::mutex mu_;
  size_t reported_ = 0;
};

}  // namespace

std::unique_ptr<HidBackend> MakeCardScenarioBackend() {
  const char* dir = std::getenv("QV_CARD_SIM_DIR");
  return std::make_unique<ScenarioBackend>(dir ? dir : "");
}

}  // namespace qv::dev
