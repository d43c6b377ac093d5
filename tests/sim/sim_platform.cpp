// The devices of the simulator build of the platform library: the card
// reader of card_sim_platform.cpp and a fingerprint reader whose state comes
// from files in the folder named by QV_FP_SIM_DIR, read again at every open
// so a test can change them between requests:
//   finger      present: a finger lies on the sensor
//   image       the 92160-byte 256 x 360 image the reader delivers
//   sensor      the three-character sensor tag (default "OPT")
//   unplugged   present: the HID reader is not there (read at every search
//               and open)
//   cdrom       CD-ROM interfaces listed before the machine's, one word
//               each in list order: "reader" (a mass-storage reader),
//               "fallback" (the fingerprint API's fallback reader),
//               "closed" (an interface this user cannot open); or
//               "unlisted": the CD-ROM interfaces cannot be listed at all.
//               Read once, at the process's first SCSI search or open.
// and it writes there:
//   opened      one byte added at every open, so a test knows a command
//               has reached the reader
//   node        what stands for the reader's device node, whose share
//               every process that opens the reader takes
//   cdromN.node the same for the mass-storage reader at place N of "cdrom"
// Without QV_FP_SIM_DIR there is no fingerprint reader. The USB keys are
// key_sim_platform.cpp's.
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>

#include "sim_backends.h"

namespace qv::dev {

std::unique_ptr<HidBackend> MakeCardScenarioBackend();
std::unique_ptr<HidBackend> MakeKeyScenarioBackend();
std::unique_ptr<ScsiBackend> MakeKeyScenarioScsiBackend();

namespace {

std::vector<uint8_t> FileBytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return {};
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

class FingerScenario {
 public:
  explicit FingerScenario(std::string dir) : dir_(std::move(dir)) {
    if (!dir_.empty()) sim_.add(dir_ + "/node");
  }
  bool has(const std::string& path) const { return !dir_.empty() && path.rfind("hid#sim/", 0) == 0; }
  std::vector<HidInfo> enumerate() { return plugged() ? sim_.enumerate() : std::vector<HidInfo>{}; }
  std::unique_ptr<HidDevice> open(const std::string& path) {
    if (!plugged()) return nullptr;
    std::lock_guard<std::mutex> l(mu_);
    sim::HidReaderModel& m = sim_.model();
    m.fingerPresent = static_cast<bool>(std::ifstream(dir_ + "/finger"));
    auto img = FileBytes(dir_ + "/image");
    m.image = img.size() == 92160 ? img : std::vector<uint8_t>{};
    auto tag = FileBytes(dir_ + "/sensor");
    std::memcpy(m.sensor, tag.size() >= 3 ? reinterpret_cast<const char*>(tag.data()) : "OPT", 3);
    std::ofstream(dir_ + "/opened", std::ios::binary | std::ios::app).put('o');
    std::ofstream(dir_ + "/node", std::ios::app);  // made again when a test cleared the folder
    return sim_.open(path);
  }

 private:
  bool plugged() const { return !dir_.empty() && !std::ifstream(dir_ + "/unplugged"); }
  std::string dir_;
  sim::SimHidBackend sim_;
  std::mutex mu_;
};

class CombinedBackend final : public HidBackend {
 public:
  CombinedBackend() : card_(MakeCardScenarioBackend()), finger_(Dir()), key_(MakeKeyScenarioBackend()) {}
  std::vector<HidInfo> enumerate() override {
    auto out = card_->enumerate();
    for (auto& i : finger_.enumerate()) out.push_back(i);
    for (auto& i : key_->enumerate()) out.push_back(i);
    return out;
  }
  std::unique_ptr<HidDevice> open(const std::string& path) override {
    if (auto key = key_->open(path)) return key;
    return finger_.has(path) ? finger_.open(path) : card_->open(path);
  }

 private:
  static std::string Dir() {
    const char* d = std::getenv("QV_FP_SIM_DIR");
    return d ? d : "";
  }
  std::unique_ptr<HidBackend> card_;
  FingerScenario finger_;
  std::unique_ptr<HidBackend> key_;
};

// The scenario's CD-ROM interfaces, then the key's and the machine's.
class CombinedScsiBackend final : public ScsiBackend {
 public:
  CombinedScsiBackend() : rest_(MakeKeyScenarioScsiBackend()) {
    const char* d = std::getenv("QV_FP_SIM_DIR");
    const std::string dir = d ? d : "";
    if (dir.empty()) return;
    std::ifstream f(dir + "/cdrom");
    std::string word;
    while (f >> word) {
      const std::string node = dir + "/cdrom" + std::to_string(finger_.devices.size()) + ".node";
      if (word == "reader") {
        finger_.addReader();
        finger_.devices.back().node = std::make_shared<sim::NodeFile>(node);
      } else if (word == "fallback") {
        finger_.addFallbackReader();
      } else if (word == "closed") {
        finger_.devices.emplace_back(ScsiClass::CdRom, "SOMEBODY DVD-RW DRIVE   1.00");
        finger_.devices.back().openable = false;
      } else if (word == "unlisted") {
        finger_.walkFails = true;
      }
    }
  }
  std::optional<std::vector<std::string>> enumerate(ScsiClass cls) override {
    auto mine = finger_.enumerate(cls);
    auto rest = rest_->enumerate(cls);
    if (!mine || !rest) return std::nullopt;
    mine->insert(mine->end(), rest->begin(), rest->end());
    return mine;
  }
  std::unique_ptr<ScsiDevice> open(const std::string& path) override {
    if (path.rfind("usbstor#sim/", 0) == 0) return finger_.open(path);
    return rest_->open(path);
  }

 private:
  sim::SimScsiBackend finger_;
  std::unique_ptr<ScsiBackend> rest_;
};

}  // namespace

std::unique_ptr<HidBackend> MakeSimulatedHidBackend() { return std::make_unique<CombinedBackend>(); }
std::unique_ptr<ScsiBackend> MakeSimulatedScsiBackend() { return std::make_unique<CombinedScsiBackend>(); }

}  // namespace qv::dev
