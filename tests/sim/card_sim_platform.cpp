// The HID backend of the simulator build of the platform library: one
// simulated card reader whose cards come from files in the folder named by
// QV_CARD_SIM_DIR, read again whenever a user takes the reader (each
// command, or each read of several commands) so a test can change them
// between requests:
//   idcard      the identity card: 256 bytes of text, the 1024-byte photo,
//               and optionally the 1024-byte fingerprint block
//   iccard      "A" or "B": a fixed contactless card of that type in the field
//   emvcard     a contactless bank card of the test's making (ahead of
//               iccard), one item a line, hex without blanks, '#' comments:
//                 type A|B                 the card's type (default A)
//                 find <hex>               answer to the card search: the
//                                          identifier, then three bytes more
//                 activation <hex>         answer to the activation
//                 select <name> <fci>      SELECT by this DF name (PPSE or
//                                          application identifier) answers
//                                          this FCI and 90 00
//                 pdol <aid> <n>           the application may be started
//                                          with n bytes of PDOL data
//                 gpo <hex>                GET PROCESSING OPTIONS answer
//                 record <sfi> <n> <hex>   READ RECORD n of file sfi
//                 data <tag> <hex>         GET DATA of the tag
//                 answer <apdu> <hex>      this exact APDU is answered with
//                                          these bytes, status word included
//                                          (ahead of everything above)
//               Other commands: SELECT of an unknown name 6A 82, a record
//               not listed 6A 83, GET DATA not listed 6A 88, else 6D 00.
//   fault       read and removed at the next open; from then on the reader
//               misbehaves, one item a line:
//                 checksum [n]   the next n replies (all without n) carry a
//                                wrong checksum
//                 short [n]      the next n replies end early
//                 silence [n]    the next n commands get no reply
//                 busy [n]       the next n opens find the reader held by
//                                another user (all without n)
//                 none           the reader behaves again
//                 delay <n>      n empty input reports before every reply
// and it writes there:
//   frames.log  every frame, "> " host and "< " reader, in hex
//   violations  the host's protocol violations, one a line
//   lock        the lock file that stands for the reader's exclusive open
//               (and holds the queue of those who wait for it)
//   readermode  the reader mode (two hex digits) as the last user left it:
//               every process has its own model of the reader, and this is
//               the state they share, taken at each open and left at each
//               close. Card states (found, active, selected) stay with the
//               process.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>

#include "card_sim_backend.h"

namespace qv::dev {

namespace {

std::vector<uint8_t> FileBytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return {};
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Hex digits without blanks; false for anything else.
bool Hex(const std::string& text, std::vector<uint8_t>& out) {
  out.clear();
  if (text.size() % 2) return false;
  for (size_t i = 0; i < text.size(); i += 2) {
    char* end = nullptr;
    std::string pair = text.substr(i, 2);
    unsigned long b = std::strtoul(pair.c_str(), &end, 16);
    if (*end || !std::isxdigit(static_cast<unsigned char>(pair[0]))) return false;
    out.push_back(static_cast<uint8_t>(b));
  }
  return true;
}

// Decimal digits, at least one.
bool Decimal(const std::string& text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

// The emvcard file; false (and the reason) at the first line it cannot take.
bool ParseEmvCard(const std::string& text, sim::ContactlessCard& card, std::string& why) {
  card = sim::TypeACard();
  card.apdus.clear();
  card.emv.emplace();
  sim::EmvCard& e = *card.emv;
  std::istringstream lines(text);
  std::string line;
  for (int no = 1; std::getline(lines, line); ++no) {
    if (auto hash = line.find('#'); hash != std::string::npos) line.erase(hash);
    std::istringstream in(line);
    std::string item, a, b, c;
    if (!(in >> item)) continue;
    in >> a >> b >> c;
    std::vector<uint8_t> x, y;
    bool ok = false;
    if (item == "type") {
      ok = a == "A" || a == "B";
      if (ok) card.type = a[0];
    } else if (item == "find") {
      ok = Hex(a, card.findAnswer);
    } else if (item == "activation") {
      ok = Hex(a, card.activation);
    } else if (item == "select" || item == "answer") {
      ok = Hex(a, x) && Hex(b, y) && !x.empty();
      if (ok) (item == "select" ? e.files : e.answers)[x] = y;
    } else if (item == "pdol") {
      ok = Hex(a, x) && Decimal(b);
      if (ok) e.pdolLength[x] = std::stoul(b);
    } else if (item == "gpo") {
      ok = Hex(a, e.gpo);
    } else if (item == "record") {
      ok = Decimal(a) && Decimal(b) && Hex(c, y);
      if (ok) e.records[{std::stoi(a), std::stoi(b)}] = y;
    } else if (item == "data") {
      ok = Hex(a, x) && (x.size() == 1 || x.size() == 2) && Hex(b, y);
      if (ok) e.data[static_cast<uint16_t>(x.size() == 2 ? x[0] << 8 | x[1] : x[0])] = y;
    }
    if (!ok) {
      why = "emvcard line " + std::to_string(no) + " not understood: " + line;
      return false;
    }
  }
  return true;
}

// The fault file's items applied to the reader; false at an item it cannot take.
bool ApplyFaults(const std::string& text, sim::CardReaderModel& m, std::string& why) {
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream in(line);
    std::string item;
    if (!(in >> item)) continue;
    long n = -1;
    bool counted = static_cast<bool>(in >> n) && n >= 0;
    if (item == "delay" && counted) {
      m.replyDelay = static_cast<int>(n);
      continue;
    }
    static const std::pair<const char*, sim::Fault> kinds[] = {{"checksum", sim::Fault::BadChecksum},
                                                               {"short", sim::Fault::ShortFrame},
                                                               {"silence", sim::Fault::Silence},
                                                               {"busy", sim::Fault::Busy},
                                                               {"none", sim::Fault::None}};
    bool known = false;
    for (const auto& [name, fault] : kinds)
      if (item == name) {
        m.fault = fault;
        m.faultCount = counted ? static_cast<int>(n) : -1;
        if (fault == sim::Fault::None) m.replyDelay = 0;
        known = true;
      }
    if (!known) {
      why = "fault line not understood: " + line;
      return false;
    }
  }
  return true;
}

class ScenarioBackend;

// The simulated reader as one process opened it: what it leaves behind goes
// back to the folder when it is closed.
class ScenarioDevice final : public HidDevice {
 public:
  ScenarioDevice(ScenarioBackend& owner, std::unique_ptr<HidDevice> inner)
      : owner_(owner), inner_(std::move(inner)) {}
  ~ScenarioDevice() override;
  std::optional<ReportLengths> reportLengths() override { return inner_->reportLengths(); }
  IoResult write(const uint8_t* r, size_t n, int t) override { return inner_->write(r, n, t); }
  IoResult read(uint8_t* b, size_t n, int t) override { return inner_->read(b, n, t); }
  IoResult setOutputReport(const uint8_t* r, size_t n) override { return inner_->setOutputReport(r, n); }
  IoResult getInputReport(uint8_t* b, size_t n) override { return inner_->getInputReport(b, n); }
  bool claimExclusive() override;
  Claim claimInTurn(int waitMs) override;

 private:
  ScenarioBackend& owner_;
  std::unique_ptr<HidDevice> inner_;
  bool claimed_ = false;
  friend class ScenarioBackend;
};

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
    // Faults act from the open on: a busy reader refuses the claim.
    auto fault = FileBytes(dir_ + "/fault");
    std::string why;
    if (!fault.empty()) {
      std::remove((dir_ + "/fault").c_str());
      if (!ApplyFaults(std::string(fault.begin(), fault.end()), sim_.model(), why)) note("scenario: " + why);
    }
    auto dev = sim_.open(path);
    if (!dev) return nullptr;
    return std::make_unique<ScenarioDevice>(*this, std::move(dev));
  }

  // The cards and the shared reader mode, taken only by the one who holds
  // the reader: a process or thread waiting for it changes nothing under the
  // holder.
  void claimed() {
    std::lock_guard<std::mutex> l(mu_);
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
    auto emv = FileBytes(dir_ + "/emvcard");
    sim::ContactlessCard card;
    std::string why;
    if (!emv.empty() && ParseEmvCard(std::string(emv.begin(), emv.end()), card, why))
      m.icCard = card;
    else if (!ic.empty() && ic[0] == 'A')
      m.icCard = sim::TypeACard();
    else if (!ic.empty() && ic[0] == 'B')
      m.icCard = sim::TypeBCard();
    else
      m.icCard.reset();
    if (!why.empty()) note("scenario: " + why);
    auto mode = FileBytes(dir_ + "/readermode");
    std::vector<uint8_t> b;
    if (mode.size() >= 2 && Hex(std::string(mode.begin(), mode.begin() + 2), b)) m.setReaderMode(b[0]);
  }

  void closed(ScenarioDevice& d) {
    std::lock_guard<std::mutex> l(mu_);
    // Only a holder of the reader can have changed it; the next holder finds
    // the mode written before the reader is let go.
    if (d.claimed_) {
      if (FILE* f = std::fopen((dir_ + "/readermode").c_str(), "w")) {
        std::fprintf(f, "%02X\n", sim_.model().readerMode());
        std::fclose(f);
      }
    }
    d.inner_.reset();
    reportViolations();
  }

 private:
  void note(const std::string& line) {
    if (FILE* f = std::fopen((dir_ + "/violations").c_str(), "a")) {
      std::fprintf(f, "%s\n", line.c_str());
      std::fclose(f);
    }
  }
  void reportViolations() {
    auto v = sim_.model().violations();
    if (v.size() <= reported_) return;
    for (size_t i = reported_; i < v.size(); ++i) note(v[i]);
    reported_ = v.size();
  }

  std::string dir_;
  sim::CardSimBackend sim_;
  std::mutex mu_;
  size_t reported_ = 0;
};

ScenarioDevice::~ScenarioDevice() { owner_.closed(*this); }

bool ScenarioDevice::claimExclusive() {
  if (claimed_) return true;
  claimed_ = inner_->claimExclusive();
  if (claimed_) owner_.claimed();
  return claimed_;
}

Claim ScenarioDevice::claimInTurn(int waitMs) {
  if (claimed_) return Claim::kTaken;
  Claim c = inner_->claimInTurn(waitMs);
  claimed_ = c == Claim::kTaken;
  if (claimed_) owner_.claimed();
  return c;
}

}  // namespace

std::unique_ptr<HidBackend> MakeCardScenarioBackend() {
  const char* dir = std::getenv("QV_CARD_SIM_DIR");
  return std::make_unique<ScenarioBackend>(dir ? dir : "");
}

}  // namespace qv::dev
