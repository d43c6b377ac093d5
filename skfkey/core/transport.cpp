#include "transport.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <new>

#include "platform/device.h"

namespace tessik {

using qv::dev::IoStatus;
using qv::dev::ScsiDir;
using qv::dev::ScsiError;

namespace {

// Report buffers carry command and answer bytes, PINs among them.
struct WipedBuffer {
  explicit WipedBuffer(size_t n) : bytes(n, 0) {}
  ~WipedBuffer() { explicit_bzero(bytes.data(), bytes.size()); }
  std::vector<uint8_t> bytes;
};

bool UsableLengths(const std::optional<qv::dev::ReportLengths>& l) {
  return l && PacketData(l->input) > 0 && l->output >= l->input;
}

// ---- HID ----

// Input left over from an earlier exchange (a late answer, or the rest of an
// answer that was refused) would be read as this command's answer.
void DrainInput(qv::dev::HidDevice& dev, uint16_t inputLength) {
  WipedBuffer scrap(inputLength + 1u);
  for (int i = 0; i < 4096; ++i) {
    auto r = dev.read(scrap.bytes.data(), scrap.bytes.size(), 0);
    if (r.status != IoStatus::Ok) break;
  }
}

Rc HidSend(qv::dev::HidDevice& dev, uint16_t input, const uint8_t* cmd, size_t len, int timeoutMs) {
  const size_t per = PacketData(input);
  WipedBuffer buffer(input);
  auto& report = buffer.bytes;
  size_t packets = std::max<size_t>(1, (len + per - 1) / per);
  for (size_t i = 0; i < packets; ++i) {
    size_t n = std::min(per, len - i * per);
    bool last = i + 1 == packets;
    uint16_t seq = last ? kLastPacket : static_cast<uint16_t>(i);
    std::fill(report.begin(), report.end(), 0);
    report[1] = kRequestLead;
    report[2] = static_cast<uint8_t>(seq);
    report[3] = static_cast<uint8_t>(seq >> 8);
    report[4] = static_cast<uint8_t>(n);
    report[5] = static_cast<uint8_t>(n >> 8);
    if (n) std::memcpy(report.data() + 6, cmd + i * per, n);
    auto r = dev.write(report.data(), report.size(), timeoutMs);
    if (r.status != IoStatus::Ok || r.bytes != report.size()) return SAR_FAIL;
  }
  return SAR_OK;
}

Rc HidReceive(qv::dev::HidDevice& dev, uint16_t input, uint8_t* answer, uint16_t* answerLength, int timeoutMs) {
  const size_t per = PacketData(input);
  const size_t want = input - 1u;
  const size_t cap = *answerLength;
  WipedBuffer buffer(input + 1u);
  auto& packet = buffer.bytes;
  size_t got = 0;
  uint32_t expect = 0;
  // Every packet but the last adds data, so the area bounds the count too.
  for (size_t count = 0; count <= cap / std::max<size_t>(per, 1) + 1; ++count) {
    auto r = dev.read(packet.data(), packet.size(), timeoutMs);
    if (r.status == IoStatus::Timeout) return kRcHidTimeout;
    if (r.status != IoStatus::Ok) return kRcHidReadError;
    if (r.bytes != want) return kRcHidShortReport;
    uint16_t seq = static_cast<uint16_t>(packet[1] | packet[2] << 8);
    size_t n = static_cast<size_t>(packet[3] | packet[4] << 8);
    if (packet[0] != kAnswerLead || (seq != expect && seq != kLastPacket)) return SAR_FAIL;
    if (n > per || n > cap - got) return SAR_FAIL;
    std::memcpy(answer + got, packet.data() + kPacketHeader, n);
    got += n;
    if (seq == kLastPacket) {
      *answerLength = static_cast<uint16_t>(got);
      return SAR_OK;
    }
    ++expect;
  }
  return SAR_FAIL;
}

// ---- SCSI ----

void VendorCdb(uint8_t cdb[10], uint8_t op, uint8_t subCode, size_t length) {
  std::memset(cdb, 0, 10);
  cdb[0] = op;
  cdb[1] = subCode;
  cdb[7] = static_cast<uint8_t>(length);
  cdb[8] = static_cast<uint8_t>(length >> 8);
}

// Up to 100 attempts while the transfer fails with a transfer error.
int ScsiWrite(qv::dev::ScsiDevice& dev, uint8_t subCode, const uint8_t* data, size_t length, int timeoutMs) {
  if (length == 0) return -1;
  uint8_t cdb[10];
  VendorCdb(cdb, kScsiSend, subCode, length);
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto r = dev.execute(cdb, sizeof cdb, ScsiDir::Out, const_cast<uint8_t*>(data), length, timeoutMs);
    if (r.ok) return 0;
    if (r.error != ScsiError::Crc) return -2;
    qv::dev::SleepMs(1);
  }
  return -3;
}

// Polls until the key delivers more than one byte or the time passes.
int ScsiRead(qv::dev::ScsiDevice& dev, uint8_t subCode, uint8_t* buffer, uint16_t* length, int timeoutMs) {
  if (timeoutMs < 0) return -1;
  uint8_t cdb[10];
  VendorCdb(cdb, subCode == 0x70 ? 0x70 : kScsiReceive, subCode, *length);
  const int64_t end = qv::dev::SteadyMs() + timeoutMs;
  for (;;) {
    auto r = dev.execute(cdb, sizeof cdb, ScsiDir::In, buffer, *length, timeoutMs > 0 ? timeoutMs : 1000);
    if (r.ok && r.transferred > 1 && r.transferred <= *length) {
      *length = static_cast<uint16_t>(r.transferred);
      return 0;
    }
    if (timeoutMs > 0 && qv::dev::SteadyMs() >= end) return -2;
    qv::dev::SleepMs(1);
  }
}

bool InquiryMatches(qv::dev::ScsiDevice& dev) {
  const uint8_t cdb[6] = {0x12, 0, 0, 0, 36, 0};
  uint8_t data[36] = {};
  auto r = dev.execute(cdb, sizeof cdb, ScsiDir::In, data, sizeof data, 10000);
  return r.ok && r.transferred >= 8 + kScsiIdentityCompared &&
         std::memcmp(data + 8, kScsiIdentity, kScsiIdentityCompared) == 0;
}

bool Listed(const std::vector<std::string>& paths, const char* path) {
  return std::find(paths.begin(), paths.end(), path) != paths.end();
}

}  // namespace

std::vector<std::string> FindHidKeys() {
  std::vector<std::string> out;
  for (const auto& info : qv::dev::Hid().enumerate()) {
    if (info.vendorId != kKeyVendorId || info.productId != kKeyProductId) continue;
    if (info.path.size() >= kMaxPathLength || out.size() >= kMaxPaths) continue;
    auto dev = qv::dev::Hid().open(info.path);
    if (!dev || !UsableLengths(dev->reportLengths())) continue;
    out.push_back(info.path);
  }
  return out;
}

std::vector<std::string> FindScsiKeys() {
  std::vector<std::string> out;
  const auto listed = qv::dev::Scsi().enumerate(qv::dev::ScsiClass::CdRom);
  if (!listed) return {};
  for (const auto& path : *listed) {
    auto dev = qv::dev::Scsi().open(path);
    // An interface this user cannot open (an optical drive of another group,
    // another user's reader) is not a key this user can use: go on.
    if (!dev) continue;
    if (path.size() < kMaxPathLength && InquiryMatches(*dev)) out.push_back(path);
  }
  if (out.size() > kMaxPaths) return {};
  return out;
}

Rc BuildNameList(const std::vector<std::string>& paths, std::vector<char>* out) {
  out->clear();
  if (paths.empty()) return SAR_OK;
  for (const auto& p : paths) {
    if (out->size() + p.size() + 1 > kNameListArea - 1) return out->clear(), SAR_FAIL;
    out->insert(out->end(), p.begin(), p.end());
    out->push_back('\0');
  }
  out->push_back('\0');
  return SAR_OK;
}

Rc ConnectKey(const char* path, std::shared_ptr<KeyDevice>* out) {
  out->reset();
  auto hidKeys = FindHidKeys();
  std::vector<std::string> scsiKeys;
  if (hidKeys.empty()) {
    scsiKeys = FindScsiKeys();
    if (scsiKeys.empty()) return SAR_FAIL;
  }
  if (!path) return SAR_FAIL;
  // Raw vendor commands go only to a device that the search knows as a key.
  if (!Listed(hidKeys, path)) {
    if (scsiKeys.empty()) scsiKeys = FindScsiKeys();
    if (!Listed(scsiKeys, path)) return SAR_FAIL;
  }
  auto dev = std::make_shared<KeyDevice>();
  dev->path = path;
  if (auto hid = qv::dev::Hid().open(path); hid && UsableLengths(hid->reportLengths())) {
    dev->hid = std::move(hid);
  } else if (auto scsi = qv::dev::Scsi().open(path)) {
    dev->scsi = std::move(scsi);
  } else {
    return SAR_FAIL;
  }
  // A key that cannot be kept apart from its other users is not used at all.
  qv::dev::DeviceShare* share = dev->hid ? dev->hid->share() : dev->scsi->share();
  if (!share) return SAR_FAIL;
  dev->gate = std::make_unique<KeyGate>(share);
  *out = std::move(dev);
  return SAR_OK;
}

KeyGate::KeyGate(qv::dev::DeviceShare* share) : share_(share) { qv::proc::ForkHeld<KeyGate>::add(this); }

KeyGate::~KeyGate() { qv::proc::ForkHeld<KeyGate>::remove(this); }

void KeyGate::forkLock() { m_.lock(); }

void KeyGate::forkUnlock() { m_.unlock(); }

void KeyGate::forkChild() {
  line_.clear();
  owner_ = {};
  depth_ = 0;
  tookKey_ = false;  // the child's share holds nothing
  // Its waiters were the parent's threads: a fresh one, the old left as it
  // is (destroying it would wait for them).
  new (&turn_) std::condition_variable;
  m_.unlock();
}

bool KeyGate::takeTurn(int64_t deadline) {
  std::unique_lock<std::mutex> l(m_);
  const uint64_t ticket = nextTicket_++;
  line_.push_back(ticket);
  auto mine = [&] { return depth_ == 0 && line_.front() == ticket; };
  if (deadline < 0) {
    turn_.wait(l, mine);
  } else if (!turn_.wait_until(l, std::chrono::steady_clock::time_point(std::chrono::milliseconds(deadline)), mine)) {
    line_.erase(std::find(line_.begin(), line_.end(), ticket));
    turn_.notify_all();  // the next in line may be the one behind this ticket
    return false;
  }
  line_.pop_front();
  owner_ = std::this_thread::get_id();
  depth_ = 1;
  return true;
}

void KeyGate::endTurn() {
  std::lock_guard<std::mutex> l(m_);
  depth_ = 0;
  owner_ = {};
  turn_.notify_all();
}

Rc KeyGate::enter() {
  {
    std::lock_guard<std::mutex> l(m_);
    if (depth_ > 0 && owner_ == std::this_thread::get_id()) return ++depth_, SAR_OK;
  }
  takeTurn(-1);
  // Taken by SKF_LockDev already, or taken now from every other handle.
  tookKey_ = !share_->held();
  if (tookKey_ && share_->take(-1) != qv::dev::TakeResult::Taken) {
    tookKey_ = false;
    endTurn();
    return SAR_FAIL;
  }
  return SAR_OK;
}

void KeyGate::leave() {
  {
    std::lock_guard<std::mutex> l(m_);
    if (depth_ > 1) return void(--depth_);
  }
  // The turn stays this thread's until the key is given: another let in
  // before would take the key for held and run without it.
  if (tookKey_) share_->give();
  tookKey_ = false;
  endTurn();
}

Rc KeyGate::lockDevice(int timeoutMs) {
  const int64_t deadline = timeoutMs < 0 ? -1 : qv::dev::SteadyMs() + timeoutMs;
  if (!takeTurn(deadline)) return SAR_TIMEOUTERR;
  Rc rc = SAR_OK;
  if (!share_->held()) {
    int left = deadline < 0 ? -1 : static_cast<int>(std::max<int64_t>(0, deadline - qv::dev::SteadyMs()));
    auto r = share_->take(left);
    rc = r == qv::dev::TakeResult::Taken ? SAR_OK : r == qv::dev::TakeResult::TimedOut ? SAR_TIMEOUTERR : SAR_FAIL;
  }
  endTurn();
  return rc;
}

void KeyGate::unlockDevice() {
  takeTurn(-1);
  share_->give();
  endTurn();
}

KeyHold::KeyHold(KeyDevice* dev) {
  if (!dev) return;
  if (!dev->gate) {
    rc_ = SAR_FAIL;
    return;
  }
  rc_ = dev->gate->enter();
  if (rc_ == SAR_OK) gate_ = dev->gate.get();
}

KeyHold::~KeyHold() {
  if (gate_) gate_->leave();
}

Rc KeyExchange(KeyChannel&, KeyDevice* dev, const uint8_t* cmd, size_t cmdLength, int sendTimeoutMs,
               uint8_t* answer, uint16_t* answerLength, int recvTimeoutMs) {
  if (cmdLength > kMaxCommand) return SAR_INDATALENERR;
  if (!dev || (!dev->hid && !dev->scsi)) return SAR_FAIL;
  KeyHold hold(dev);
  if (hold.rc() != SAR_OK) return hold.rc();
  if (dev->hid) {
    auto lengths = dev->hid->reportLengths();
    if (UsableLengths(lengths)) {
      DrainInput(*dev->hid, lengths->input);
      Rc rc = HidSend(*dev->hid, lengths->input, cmd, cmdLength, sendTimeoutMs);
      if (rc != SAR_OK) return rc;
      return HidReceive(*dev->hid, lengths->input, answer, answerLength, recvTimeoutMs);
    }
  }
  if (!dev->scsi) return SAR_FAIL;
  if (ScsiWrite(*dev->scsi, 0, cmd, cmdLength, sendTimeoutMs) != 0) return SAR_FAIL;
  if (ScsiRead(*dev->scsi, 0, answer, answerLength, recvTimeoutMs) != 0) return SAR_FAIL;
  return SAR_OK;
}

}  // namespace tessik
