/*
 * Plays the reader's end of an exchange of request and reply reports. The host claims the reader,
 * output() checks a request frame, lets answer() work out status and data, and leaves the finished
 * reply in pending_, from where input() hands it over once. Identity cards go through search,
 * select and read, contactless cards through find, activation and APDU exchange, and flags kept
 * between requests enforce that order. Protocol errors of the host are collected as violations and
 * do not stop the exchange. output() holds mu_ while the private helpers run, so these must not
 * lock it themselves.
 */
#include "card_reader_model.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/device.h"

namespace sim {

namespace {

constexpr uint8_t kPreamble[5] = {0xAA, 0xAA, 0xAA, 0x96, 0x69};
constexpr uint8_t kOk = 0x90, kFound = 0x9F, kNoCard = 0x80, kFailed = 0x41, kSpeed = 0x21;

// Covers from up to but not including to. Frame checksums start at byte 5, behind the preamble: 00
// 03 20 01 gives 22.
uint8_t Xor(const std::vector<uint8_t>& b, size_t from, size_t to) {
  uint8_t x = 0;
  for (size_t i = from; i < to; ++i) x ^= b[i];
  return x;
}

// Expects complete UTF-8 sequences of one to three bytes, which is all that a 16-bit unit can
// hold. E5 BC A0 becomes 5F20 and is stored low byte first as 20 5F.
void Utf8ToUcs2(const std::string& s, std::vector<uint8_t>& out) {
  for (size_t i = 0; i < s.size();) {
    unsigned c = static_cast<unsigned char>(s[i]);
    unsigned u;
    if (c < 0x80) {
      u = c, i += 1;
    } else if ((c & 0xE0) == 0xC0) {
      u = (c & 0x1F) << 6 | (s[i + 1] & 0x3F), i += 2;
    } else {
      u = (c & 0x0F) << 12 | (s[i + 1] & 0x3F) << 6 | (s[i + 2] & 0x3F), i += 3;
    }
    out.push_back(static_cast<uint8_t>(u));
    out.push_back(static_cast<uint8_t>(u >> 8));
  }
}

}  // namespace

std::string Hex(const std::vector<uint8_t>& b) {
  std::string s;
  char t[4];
  for (size_t i = 0; i < b.size(); ++i) {
    std::snprintf(t, sizeof t, i ? " %02X" : "%02X", b[i]);
    s += t;
  }
  return s;
}

// Ranges count bytes, not characters, so 36 to 52 holds eight characters. A longer value is cut at
// the end of its range, a shorter one leaves the blanks behind it; a range must lie within the 256
// bytes.
std::vector<uint8_t> CardText(char type, const std::vector<std::pair<std::pair<size_t, size_t>, std::string>>& fields) {
  std::vector<uint8_t> text(256);
  for (size_t i = 0; i < 256; i += 2) text[i] = ' ', text[i + 1] = 0;
  auto put = [&](size_t from, size_t to, const std::string& v) {
    std::vector<uint8_t> u;
    Utf8ToUcs2(v, u);
    std::copy_n(u.begin(), std::min(u.size(), to - from), text.begin() + static_cast<long>(from));
  };
  for (const auto& [range, value] : fields) put(range.first, range.second, value);
  // Written last, so no field can overwrite the type.
  put(248, 250, std::string(1, type));
  return text;
}

// The fill wraps modulo 256 and depends on the seed, so features of different seeds can be told
// apart. The six header bytes then replace its start, the last of them being the position.
std::vector<uint8_t> Feature(uint8_t position, uint8_t seed) {
  std::vector<uint8_t> f(512);
  for (size_t i = 0; i < f.size(); ++i) f[i] = static_cast<uint8_t>(seed + i * 13);
  const uint8_t head[6] = {0x43, 1, 0x12, 0x0E, 1, position};
  std::copy(head, head + 6, f.begin());
  return f;
}

namespace {
IdCardImage WithPhoto(std::vector<uint8_t> text, uint8_t seed, bool fingers) {
  IdCardImage c;
  c.text = std::move(text);
  c.photo.resize(1024);
  for (size_t i = 0; i < 1024; ++i) c.photo[i] = static_cast<uint8_t>(seed + 7 * i);
  if (fingers) {
    c.finger = Feature(11, seed);
    auto f2 = Feature(12, static_cast<uint8_t>(seed + 1));
    c.finger.insert(c.finger.end(), f2.begin(), f2.end());
  }
  return c;
}
}  // namespace

IdCardImage ResidentCard(bool withFingers) {
  return WithPhoto(CardText(' ', {{{0, 30}, "张小测"},
                                  {{30, 32}, "1"},
                                  {{32, 36}, "01"},
                                  {{36, 52}, "19800101"},
                                  {{52, 122}, "示例省样板市测试路1号"},
                                  {{122, 158}, "990000198001010010"},
                                  {{158, 188}, "样板市公安局"},
                                  {{188, 204}, "20200101"},
                                  {{204, 220}, "20400101"}}),
                   3, withFingers);
}

IdCardImage PermitCard() {
  return WithPhoto(CardText('J', {{{0, 30}, "李试样"},
                                  {{30, 32}, "2"},
                                  {{36, 52}, "19900202"},
                                  {{52, 122}, "示例特别行政区样板道8号"},
                                  {{122, 158}, "990000199002020020"},
                                  {{158, 188}, "公安部出入境管理局"},
                                  {{188, 204}, "20210101"},
                                  {{204, 220}, "20260101"},
                                  {{220, 238}, "H00000001"},
                                  {{238, 242}, "01"}}),
                   5, true);
}

IdCardImage ForeignCard() {
  return WithPhoto(CardText('I', {{{0, 120}, "SAMPLE TEST PERSON"},
                                  {{120, 122}, "2"},
                                  {{122, 152}, "ZZZ990075050500"},
                                  {{152, 158}, "ZZZ"},
                                  {{158, 188}, "样本"},
                                  {{188, 204}, "20190101"},
                                  {{204, 220}, "20290101"},
                                  {{220, 236}, "19750505"},
                                  {{236, 240}, "20"},
                                  {{240, 248}, "9999"}}),
                   9, false);
}

ContactlessCard TypeACard() {
  ContactlessCard c;
  c.type = 'A';
  c.findAnswer = {0x04, 0xA1, 0xB2, 0xC3, 0x04, 0x00, 0x20};  // identifier, ATQA, SAK
  c.activation = {0x05, 0x78, 0x80, 0x70, 0x02};              // ATS
  c.apdus = {{{0x00, 0x84, 0x00, 0x00, 0x08}, {1, 2, 3, 4, 5, 6, 7, 8, 0x90, 0x00}},
             {{0x00, 0xA4, 0x04, 0x00, 0x02, 0x3F, 0x00}, {0x6A, 0x82}}};
  return c;
}

// The four identifier bytes stand in findAnswer and again behind the 50 in activation; change them
// together.
ContactlessCard TypeBCard() {
  ContactlessCard c;
  c.type = 'B';
  c.findAnswer = {0x11, 0x22, 0x33, 0x44, 0x50, 0x00, 0x01};                                // PUPI, then three bytes
  c.activation = {0x50, 0x11, 0x22, 0x33, 0x44, 0x00, 0x00, 0x00, 0x00, 0x00, 0x81, 0x91};  // ATQB
  c.apdus = {{{0x00, 0xB0, 0x00, 0x00, 0x04}, {0xDE, 0xAD, 0xBE, 0xEF, 0x90, 0x00}}};
  return c;
}

CardReaderModel::~CardReaderModel() { qv::proc::ForkHeld<CardReaderModel>::remove(this); }

void CardReaderModel::forkLock() { mu_.lock(); }

void CardReaderModel::forkUnlock() { mu_.unlock(); }

// Runs in the child with mu_ still held from forkLock(), hence the unlock at the end. The flock
// belongs to the open file description shared with the parent: closing the child's descriptor
// leaves the parent's claim in place, while an explicit unlock would end it for both.
void CardReaderModel::forkChild() {
  if (lockFd_ >= 0) ::close(lockFd_);
  lockFd_ = -1;
  claimed_ = false;
  pending_.clear();
  mu_.unlock();
}

CardReaderModel::CardReaderModel() {
  qv::proc::ForkHeld<CardReaderModel>::add(this);
  samId = {0x05, 0x00, 0x01, 0x00, 0x99, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x03};
  moduleInfo = {'S', 'I', 'M', '-', 'R', 'E', 'A', 'D', 'E', 'R'};
  idCardUid = {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0};
}

// -1 means either no lock path or a failed open; callers tell them apart by lockPath.
int CardReaderModel::openLock() const {
  return lockPath.empty() ? -1 : ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
}

// Checks the model's own flag and the Busy fault, then takes the file lock, then sets the claim.
// On false the descriptor stays the caller's to close; on true lockFd_ owns it until release().
// With Busy and a count of 2, two claims that do not wait are refused and the third can succeed.
bool CardReaderModel::claimWith(int fd, bool wait) {
  {
    std::lock_guard<std::mutex> l(mu_);
    // Busy for a count of claims: held for a moment, which ends within a
    // wait; busy without a count: held past any wait.
    if (!claimed_ && fault == Fault::Busy && faultCount > 0 && wait) faultCount = 0;
    if (claimed_ || (fault == Fault::Busy && faultCount != 0)) {
      if (!claimed_ && faultCount > 0) --faultCount;
      errno = EAGAIN;
      return false;
    }
  }
  // Waited for outside the model's mutex: the holder's reports go on meanwhile.
  if (fd >= 0 && !qv::dev::TakeFlock(fd, wait)) return false;
  std::lock_guard<std::mutex> l(mu_);
  // Checked again because mu_ was free during the file lock, and another thread may have claimed
  // meanwhile.
  if (claimed_) {
    errno = EAGAIN;
    return false;
  }
  lockFd_ = fd;
  claimed_ = true;
  ++opens_;
  pending_.clear();
  return true;
}

bool CardReaderModel::claim() {
  int fd = openLock();
  if (!lockPath.empty() && fd < 0) return false;
  if (claimWith(fd, false)) return true;
  if (fd >= 0) ::close(fd);
  return false;
}

qv::dev::Claim CardReaderModel::claimInTurn(int waitMs) {
  if (lockPath.empty()) {
    // One process alone: its threads poll the model's own flag.
    const int64_t deadline = qv::dev::SteadyMs() + waitMs;
    // Tries at least once, even with waitMs 0. Each try is a claim that does not wait, so a Busy
    // count of 3 is used up by three polls and the fourth can succeed, if the deadline allows it.
    for (;;) {
      if (claim()) return qv::dev::Claim::kTaken;
      if (qv::dev::SteadyMs() >= deadline) return qv::dev::Claim::kHeld;
      qv::dev::SleepMs(2);
    }
  }
  int fd = openLock();
  if (fd < 0) return qv::dev::Claim::kFailed;
  qv::dev::Claim c = qv::dev::ClaimInTurn(fd, waitMs, [&](bool wait) { return claimWith(fd, wait); });
  if (c != qv::dev::Claim::kTaken) ::close(fd);
  return c;
}

// Closing the descriptor is what drops the file lock. Harmless without a claim.
void CardReaderModel::release() {
  std::lock_guard<std::mutex> l(mu_);
  if (lockFd_ >= 0) ::close(lockFd_);
  lockFd_ = -1;
  claimed_ = false;
}

void CardReaderModel::record(bool fromHost, const std::vector<uint8_t>& bytes) {
  // A reader polled for minutes sends thousands of frames: with a log file
  // they are kept there alone, not in the process under test.
  if (logFile.empty()) {
    log_.push_back({fromHost, bytes});
    return;
  }
  if (FILE* f = std::fopen(logFile.c_str(), "a")) {
    std::fprintf(f, "%c %s\n", fromHost ? '>' : '<', Hex(bytes).c_str());
    std::fclose(f);
  }
}

// Does not lock: callers inside output() and input() already hold mu_, which is not recursive.
void CardReaderModel::violation(const std::string& what) { violations_.push_back(what); }

// The result tells whether the report was transferred, not whether its frame was good: a bad frame
// is noted as a violation, gets no reply and still returns true. Only a report of 0 bytes returns
// false.
bool CardReaderModel::output(const uint8_t* report, size_t n) {
  std::lock_guard<std::mutex> l(mu_);
  if (!claimed_) violation("output report without an exclusive open");
  if (n != 65 || report[0] != 0) {
    violation("output report of " + std::to_string(n) + " bytes or report id not 0");
    return n >= 1;
  }
  const uint8_t* f = report + 1;
  // The length is big-endian and counts command, parameter, data and checksum. It is therefore at
  // least 3, and at most 57 to fit behind the 7 bytes before it, which leaves 54 for data.
  size_t len = static_cast<size_t>(f[5]) << 8 | f[6];
  if (std::memcmp(f, kPreamble, 5) != 0 || len < 3 || 7 + len > 64) {
    record(true, std::vector<uint8_t>(f, f + 64));
    violation("request frame with a wrong preamble or length");
    return true;
  }
  std::vector<uint8_t> frame(f, f + 7 + len);
  record(true, frame);
  for (size_t i = 7 + len; i < 64; ++i)
    if (f[i]) {
      violation("request report not zero-filled behind the frame");
      break;
    }
  if (Xor(frame, 5, frame.size() - 1) != frame.back()) {
    violation("request frame with a wrong checksum");
    return true;
  }
  // Called under mu_, so a callback that used log() or claim() would lock the mutex twice.
  if (onRequest) onRequest(frame);
  std::vector<uint8_t> data(frame.begin() + 9, frame.end() - 1);
  uint8_t sw3 = kOk;
  // The command takes its full effect on the reader's state even if statusOverride then replaces
  // its status and drops its data.
  std::vector<uint8_t> body = answer(frame[7], frame[8], data, sw3);
  auto over = statusOverride.find({frame[7], frame[8]});
  if (over != statusOverride.end()) sw3 = over->second, body.clear();

  // A positive count goes down with each answered request, silent ones included; -1 stays and
  // applies to all.
  Fault now = faultCount != 0 ? fault : Fault::None;
  if (faultCount > 0) --faultCount;
  pending_.clear();
  delayLeft_ = replyDelay;
  if (now == Fault::Silence) return true;
  std::vector<uint8_t> reply(kPreamble, kPreamble + 5);
  // Counts two zero bytes, SW3, the data and the checksum. Without data the reply is 11 bytes with
  // length 00 04; an identity card with fingers has 2310 data bytes and length 09 0A.
  size_t rlen = body.size() + 4;
  reply.push_back(static_cast<uint8_t>(rlen >> 8));
  reply.push_back(static_cast<uint8_t>(rlen));
  reply.push_back(0x00);
  reply.push_back(0x00);
  reply.push_back(sw3);
  reply.insert(reply.end(), body.begin(), body.end());
  reply.push_back(Xor(reply, 5, reply.size()));
  if (now == Fault::BadChecksum) reply.back() ^= 0x5A;
  // The length field keeps its full value. A reply of 11 bytes is cut to 9, longer ones lose three
  // bytes.
  if (now == Fault::ShortFrame) reply.resize(reply.size() > 12 ? reply.size() - 3 : 9);
  record(false, reply);
  pending_.push_back(0);  // report id
  pending_.insert(pending_.end(), reply.begin(), reply.end());
  return true;
}

size_t CardReaderModel::input(uint8_t* buf, size_t capacity) {
  std::lock_guard<std::mutex> l(mu_);
  if (!claimed_) violation("input report without an exclusive open");
  std::memset(buf, 0, capacity);
  // Each call uses up one step of the delay: with replyDelay 2 the third report carries the reply.
  // After Silence pending_ stays empty, so the host sees empty reports until its next request.
  if (pending_.empty() || delayLeft_ > 0) {
    if (delayLeft_ > 0) --delayLeft_;
    return capacity;  // the reader answers an empty report until its reply is ready
  }
  if (pending_.size() > capacity) violation("input report buffer smaller than the reply");
  size_t n = std::min(capacity, pending_.size());
  std::memcpy(buf, pending_.data(), n);
  pending_.clear();
  return n;
}

std::vector<uint8_t> CardReaderModel::answer(uint8_t cmd, uint8_t param, const std::vector<uint8_t>& data,
                                             uint8_t& sw3) {
  // Only notes a wrong data length; the command is carried out all the same.
  auto need = [&](size_t n) {
    if (data.size() != n)
      violation("command " + Hex({cmd, param}) + " with " + std::to_string(data.size()) + " data bytes");
  };
  switch (cmd << 8 | param) {
    case 0x10FF:
    case 0x11FF:
      need(0);
      return {};
    case 0x12FF:
      need(0);
      return samId;
    case 0x6000:
      need(1);
      sw3 = kSpeed;
      return {};
    case 0x2001:
      need(0);
      if (mode_ != 1) violation("identity card searched with the reader mode not 01");
      idFound_ = idCard.has_value();
      sw3 = idFound_ ? kFound : kNoCard;
      return {};
    case 0x2002:
      need(0);
      idSelected_ = idFound_;
      sw3 = idSelected_ ? kOk : kNoCard;
      return {};
    case 0x3010: {
      need(0);
      if (!idSelected_) {
        sw3 = kFailed;
        return {};
      }
      // readsRefused_ is not reset, so readRetries covers the first reads of the model's life. The
      // selection survives a refusal, and the host can simply repeat the read.
      if (readsRefused_ < readRetries) {
        ++readsRefused_;
        sw3 = kFailed;
        return {};
      }
      const IdCardImage& c = *idCard;
      // Three big-endian lengths go ahead of the parts: 01 00 for the text, 04 00 for the photo,
      // and 04 00 or 00 00 for the fingers.
      std::vector<uint8_t> out = {static_cast<uint8_t>(c.text.size() >> 8),   static_cast<uint8_t>(c.text.size()),
                                  static_cast<uint8_t>(c.photo.size() >> 8),  static_cast<uint8_t>(c.photo.size()),
                                  static_cast<uint8_t>(c.finger.size() >> 8), static_cast<uint8_t>(c.finger.size())};
      out.insert(out.end(), c.text.begin(), c.text.end());
      out.insert(out.end(), c.photo.begin(), c.photo.end());
      out.insert(out.end(), c.finger.begin(), c.finger.end());
      // A finished read ends the selection; the next one needs a new search and select.
      idFound_ = idSelected_ = false;
      return out;
    }
    case 0xFAF1:
      need(0);
      return moduleInfo;
    case 0xFA92: {
      need(0);
      if (!idCard) {
        sw3 = kNoCard;
        return {};
      }
      std::vector<uint8_t> out = idCardUid;
      out.push_back(0x90);
      out.push_back(0x00);
      return out;
    }
    case 0xFA11:
      need(1);
      if (!data.empty()) mode_ = data[0];
      return {};
    // Finding a card again ends its activation, so APDUs are refused until the next FA 30 or FA
    // 60.
    case 0xFA20:
      need(1);
      icFound_ = icCard.has_value();
      icActive_ = false;
      sw3 = icFound_ ? kOk : kNoCard;
      return icFound_ ? icCard->findAnswer : std::vector<uint8_t>{};
    case 0xFA28:
      need(0);
      sw3 = icFound_ ? kOk : kNoCard;
      icFound_ = icActive_ = false;
      return {};
    case 0xFA30:
    case 0xFA60: {
      need(0);
      char type = param == 0x30 ? 'A' : 'B';
      if (!icFound_ || icCard->type != type) {
        sw3 = kNoCard;
        return {};
      }
      // Activation starts the card afresh: the application chosen before is forgotten and must be
      // selected again.
      icActive_ = true;
      emvApp_.clear();
      emvStarted_ = false;
      return icCard->activation;
    }
    case 0xFA31: {
      if (data.empty()) violation("APDU exchange without an APDU");
      if (!icActive_) {
        sw3 = kNoCard;
        return {};
      }
      // The card's status word travels at the end of the data while SW3 stays 90, even for a
      // refusal such as 6A 82. With emv set the apdus list is not consulted.
      if (icCard->emv) return emvAnswer(*icCard->emv, data);
      for (const auto& [command, reply] : icCard->apdus)
        if (command == data) return reply;
      return {0x6D, 0x00};
    }
    default:
      violation("unknown command " + Hex({cmd, param}));
      sw3 = kFailed;
      return {};
  }
}

void CardReaderModel::setReaderMode(uint8_t mode) {
  std::lock_guard<std::mutex> l(mu_);
  mode_ = mode;
}

std::vector<FrameRecord> CardReaderModel::log() const {
  std::lock_guard<std::mutex> l(mu_);
  return log_;
}

std::vector<std::string> CardReaderModel::violations() const {
  std::lock_guard<std::mutex> l(mu_);
  return violations_;
}

// Empties only what is kept in memory; a log file, the open count and the card state remain.
void CardReaderModel::clearLog() {
  std::lock_guard<std::mutex> l(mu_);
  log_.clear();
  violations_.clear();
}

}  // namespace sim
