/*
 * Plays the reader's end of a storage link: bytes sent by the host are parsed as command or data
 * blocks, and the answers wait in a queue until the host reads them. A command that carries data
 * leaves a continuation behind, which runs once the awaited block is complete and may ask for
 * another block. hostSend and hostReceive hold m_ for their whole run, so the private helpers and
 * the image builders must not lock it again. Protocol mistakes are recorded as violations instead
 * of stopping the exchange, so a test can inspect them afterwards.
 */
#include "storage_reader_model.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "reader_secrets.h"

namespace sim {

namespace {

int64_t NowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}
uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
// The upper half is widened before the shift, so a set top bit cannot land in the sign bit of an
// int.
uint32_t Le32(const uint8_t* p) { return Le16(p) | static_cast<uint32_t>(Le16(p + 2)) << 16; }
// The checksum is the plain byte sum modulo 65536.
uint16_t Sum(const uint8_t* p, size_t n) {
  uint32_t s = 0;
  for (size_t i = 0; i < n; ++i) s += p[i];
  return static_cast<uint16_t>(s);
}
std::string Hex(unsigned v) {
  char t[16];
  std::snprintf(t, sizeof t, "0x%02X", v);
  return t;
}
// Longer text is cut to n and shorter text is filled with zeros: the 19-character default version
// leaves 13 zeros in its 32-byte field.
std::vector<uint8_t> Padded(const std::string& s, size_t n) {
  std::vector<uint8_t> v(n, 0);
  std::copy_n(s.begin(), std::min(s.size(), n), v.begin());
  return v;
}

}  // namespace

std::vector<StorageRequest> StorageReaderModel::log() const {
  std::lock_guard<std::mutex> g(m_);
  return log_;
}

std::vector<std::string> StorageReaderModel::violations() const {
  std::lock_guard<std::mutex> g(m_);
  return violations_;
}

// Violations survive this, so clearing the log between steps does not hide an earlier protocol
// error.
void StorageReaderModel::clearLog() {
  std::lock_guard<std::mutex> g(m_);
  log_.clear();
}

void StorageReaderModel::violation(const std::string& what) { violations_.push_back(what); }

std::vector<uint8_t> StorageReaderModel::imageBytes() const {
  std::vector<uint8_t> img = image;
  if (img.empty()) {
    img.resize(92160);
    // Each row starts 11 higher than the one above, modulo 256, because 256 * 5 adds nothing to
    // the low byte: pixel 256 is 1280 + 11, which gives 11.
    for (size_t i = 0; i < img.size(); ++i) img[i] = static_cast<uint8_t>((i * 5 + i / 256 * 11) & 0xFF);
  }
  // The mark goes on the copy, so a test's own image stays as it was set.
  if (markImages) StampImageMark(img);
  return img;
}

std::vector<uint8_t> StorageReaderModel::smallImageBytes() const {
  if (!smallImage.empty()) return smallImage;
  std::vector<uint8_t> img(30400);
  for (size_t i = 0; i < img.size(); ++i) img[i] = static_cast<uint8_t>((i * 3 + i / 152) & 0xFF);
  return img;
}

// Value 87 with status 0x0030 gives 55 AA 01 00 57 00 00 00 30 00 and the sum 0x0187 as 87 01.
void StorageReaderModel::reply(uint32_t v, uint16_t st) {
  std::vector<uint8_t> b(12, 0);
  b[0] = 0x55, b[1] = 0xAA, b[2] = 0x01;
  for (int i = 0; i < 4; ++i) b[4 + i] = static_cast<uint8_t>(v >> (8 * i));
  b[8] = static_cast<uint8_t>(st), b[9] = static_cast<uint8_t>(st >> 8);
  uint16_t s = Sum(b.data(), 10);
  b[10] = static_cast<uint8_t>(s), b[11] = static_cast<uint8_t>(s >> 8);
  // Resizing comes after the checksum, so a cut or padded reply still carries the sum of the full
  // block. A length of 0 queues an empty unit, which one read consumes while returning 0.
  b.resize(static_cast<size_t>(std::max(replyLength, 0)), 0);
  out_.push_back({std::move(b)});
  out_.back().readyAt = readyAt_;
}

void StorageReaderModel::dataBlock(const std::vector<uint8_t>& data) {
  std::vector<uint8_t> b = {0x5A, 0xA5, 0x01, 0x00};
  b.insert(b.end(), data.begin(), data.end());
  uint16_t s = Sum(b.data(), b.size());
  // Flipping the low bit of both checksum bytes guarantees a mismatch.
  if (badBlockChecksum) s ^= 0x0101;
  b.push_back(static_cast<uint8_t>(s));
  b.push_back(static_cast<uint8_t>(s >> 8));
  out_.push_back({std::move(b)});
  out_.back().readyAt = readyAt_;
}

// n leaves out the six framing bytes. Anything gathered for an earlier block is dropped.
void StorageReaderModel::expect(size_t n, std::function<void(std::vector<uint8_t>)> then) {
  expecting_ = true;
  expectLen_ = n;
  inbound_.clear();
  inboundPieces_.clear();
  then_ = std::move(then);
}

void StorageReaderModel::finishInbound() {
  expecting_ = false;
  const size_t n = inbound_.size();
  // The log may have been cleared while the block was still arriving.
  if (!log_.empty()) {
    log_.back().payloads.push_back(inbound_);
    log_.back().pieces.insert(log_.back().pieces.end(), inboundPieces_.begin(), inboundPieces_.end());
  }
  std::vector<uint8_t> data;
  if (n < 6 || inbound_[0] != 0x5A || inbound_[1] != 0xA5 || Le16(inbound_.data() + 2) != 1) {
    violation("bad data block head");
  } else if (Sum(inbound_.data(), n - 2) != Le16(inbound_.data() + n - 2)) {
    violation("bad data block checksum");
  } else {
    data.assign(inbound_.begin() + 4, inbound_.end() - 2);
  }
  // The continuation is moved out before it runs because it may call expect, which stores a new
  // one in then_. After a bad block it still runs, with empty data.
  auto then = std::move(then_);
  then_ = nullptr;
  if (then) then(std::move(data));
}

void StorageReaderModel::hostSend(int source, const uint8_t* p, size_t n) {
  std::lock_guard<std::mutex> g(m_);
  // While a block is awaited every send counts as data, even one of 12 bytes.
  if (expecting_) {
    if (source != owner_) violation("interleaved: data from handle " + std::to_string(source));
    inbound_.insert(inbound_.end(), p, p + n);
    inboundPieces_.push_back(n);
    if (n > 65535) violation("piece of " + std::to_string(n) + " bytes");
    // With a known length the block ends at that length plus six: 92160 data bytes come as 65535
    // and 26631. With length 0, a block that exactly fills its last transfer stays open until a
    // shorter one follows.
    bool done = expectLen_ ? inbound_.size() >= expectLen_ + 6 : n < 65535;
    if (expectLen_ && inbound_.size() > expectLen_ + 6) violation("data block longer than expected");
    if (done) finishInbound();
    return;
  }
  if (n != 12) {
    violation("command block of " + std::to_string(n) + " bytes");
    return;
  }
  if (!out_.empty()) {
    if (source != owner_) violation("interleaved: command from handle " + std::to_string(source) +
                                    " while answers to handle " + std::to_string(owner_) + " are unread");
    out_.clear();  // the host gave up on them
  }
  // A bad head or checksum is noted, but the command is still carried out.
  if (p[0] != 0x55 || p[1] != 0xAA || Le16(p + 2) != 1) violation("bad command block head");
  if (Sum(p, 10) != Le16(p + 10)) violation("bad command block checksum");
  StorageRequest r;
  r.atMs = NowMs();
  r.source = source;
  r.parameter = Le32(p + 4);
  r.command = Le16(p + 8);
  r.block.assign(p, p + 12);
  owner_ = source;
  replyRead_ = false;
  auto delay = delayMs.find(r.command);
  // The ready time is fixed when the command arrives. Answers queued later by its continuation
  // reuse it and are not delayed afresh.
  readyAt_ = delay == delayMs.end() ? 0 : NowMs() + delay->second;
  // Logged before execution, so that data blocks and the first read time-out attach to this entry.
  log_.push_back(r);
  execute(source, log_.back());
}

void StorageReaderModel::execute(int, StorageRequest& r) {
  const uint16_t cmd = r.command;
  // A silent command opens no data phase either, so the next send is parsed as a command.
  if (silent.count(cmd)) return;
  auto st = status.find(cmd);
  const uint16_t s = st == status.end() ? 0x0030 : st->second;
  auto valueOr = [&](uint32_t v) {
    auto it = value.find(cmd);
    return it == value.end() ? v : it->second;
  };
  // The first character is the lowest byte: "OPT" becomes 0x0054504F. The unsigned casts keep a
  // negative char from spreading over the upper bytes.
  const uint32_t tagValue = static_cast<uint8_t>(tag[0]) | static_cast<uint8_t>(tag[1]) << 8 |
                            static_cast<uint32_t>(static_cast<uint8_t>(tag[2])) << 16;
  const bool ok = s == 0x0030;
  const uint32_t param = r.parameter;
  switch (cmd) {
    case 0x72:
      reply(valueOr(0), s);
      if (ok) dataBlock(Padded(version, 32));
      break;
    case 0x73:
      reply(valueOr(0), s);
      if (ok) dataBlock(Padded(serialNumber, 64));
      break;
    case 0x74:
      reply(valueOr(0), s);
      if (ok)
        expect(64, [this](std::vector<uint8_t> d) {
          // The stored number ends at the first zero byte, or takes all 64 when there is none.
          serialNumber.assign(d.begin(), std::find(d.begin(), d.end(), 0));
          reply(0, closingStatus);
        });
      break;
    case 0x75: reply(valueOr(sensorValue), s); break;
    case 0x76: reply(valueOr(checkFlag), s); break;
    // An entry in status overrides the finger state; otherwise a missing finger answers 0x0031.
    case 0x77: reply(valueOr(0), st == status.end() ? (fingerPresent ? 0x0030 : 0x0031) : s); break;
    case 0x78: reply(valueOr(imageArea), s); break;
    case 0x79: case 0x86: reply(valueOr(genResult), s); break;
    case 0x7A: {
      reply(valueOr(0), s);
      auto t = templates.find(param);
      std::vector<uint8_t> data = t == templates.end() ? std::vector<uint8_t>(512, 0x11) : t->second;
      data.resize(512, 0);
      if (ok) dataBlock(data);
      break;
    }
    case 0x7B:
      reply(valueOr(0), s);  // the host goes on whatever the status
      // param is captured by value because r refers to a log entry that may be gone when the block
      // arrives.
      expect(downTzLength, [this, param](std::vector<uint8_t> d) {
        templates[param] = std::move(d);
        reply(0, closingStatus);
      });
      break;
    case 0x7C: reply(valueOr(matchValue), s); break;
    case 0x7D: reply(valueOr(0), s); break;
    case 0x7E: lampParam = static_cast<int>(param), reply(valueOr(0), s); break;
    case 0x80: voice = static_cast<int>(param), reply(valueOr(0), s); break;
    case 0x84: level = static_cast<int>(param), reply(valueOr(0), s); break;
    case 0x85: beepParam = static_cast<int>(param), reply(valueOr(0), s); break;
    case 0x83: reply(valueOr(imageScore), s); break;
    case 0x87: reply(valueOr(matchScore), s); break;
    case 0x88: reply(valueOr(searchResult), s); break;
    case 0x89: reply(valueOr(capacity), s); break;
    case 0x7F: {
      reply(valueOr(tagValue), s);
      if (!ok) break;
      auto img = imageBytes();
      // 65529 data bytes plus six of framing fill one transfer of 65535; a default image leaves
      // 26631 for the second block. A test's own image must therefore hold at least 65529 bytes.
      dataBlock({img.begin(), img.begin() + 65529});
      dataBlock({img.begin() + 65529, img.end()});
      break;
    }
    case 0x81: {
      reply(valueOr(tagValue), s);
      if (!ok) break;
      // This image goes out raw, without head or checksum, and is the one kind of unit that
      // shortBulkRead affects.
      Unit u{imageBytes()};
      u.bulk = true;
      u.readyAt = readyAt_;
      out_.push_back(std::move(u));
      break;
    }
    case 0x8A:
      reply(valueOr(tagValue), s);
      if (ok) dataBlock(smallImageBytes());
      break;
    case 0x82:
      reply(valueOr(0), s);
      if (ok)
        expect(16, [this](std::vector<uint8_t> d) {
          // The key is taken from the image as it stands now, so a test that changes image or
          // markImages after the host read it changes the key too.
          auto key = AuthKey(imageBytes());
          if (authWrongKey) key[0] ^= 0x40;
          dataBlock(AuthAnswer(key, d.data(), d.size(), authBadPadding));
        });
      break;
    case 0x01: case 0x02: reply(valueOr(0), s); break;
    case 0x03:
      reply(valueOr(0), s);
      if (ok) expect(92160, [this](std::vector<uint8_t>) { dataBlock(feature); });
      break;
    case 0x04:
      reply(valueOr(0), s);
      // Two 512-byte blocks follow one another, and the score comes after the second. Both are
      // awaited whatever the first status was.
      expect(512, [this](std::vector<uint8_t>) {
        expect(512, [this](std::vector<uint8_t>) { reply(gbfpScore, closingStatus); });
      });
      break;
    default:
      violation("unknown command " + Hex(cmd));
      reply(0, 0x0031);
  }
}

size_t StorageReaderModel::hostReceive(int source, uint8_t* p, size_t n, int timeoutMs) {
  std::lock_guard<std::mutex> g(m_);
  // The time-out is noted even when nothing is ready yet. This call never waits, so the caller has
  // to poll.
  if (!replyRead_ && !log_.empty()) {
    log_.back().replyTimeoutMs = timeoutMs;
    replyRead_ = true;
  }
  if (out_.empty() || out_.front().readyAt > NowMs()) return 0;
  if (source != owner_) {
    violation("interleaved: read from handle " + std::to_string(source));
    return 0;
  }
  Unit& u = out_.front();
  // A read never runs on into the next unit, so a reply and the data block behind it take separate
  // reads.
  size_t k = std::min(n, u.bytes.size() - u.at);
  // Reads of a bulk unit count from 0, and -1 matches none. The bytes held back by a short read
  // stay for the next one.
  if (u.bulk && u.reads++ == shortBulkRead) k = std::min(k, shortBulkSize);
  std::memcpy(p, u.bytes.data() + u.at, k);
  u.at += k;
  if (u.at >= u.bytes.size()) out_.pop_front();
  return k;
}

}  // namespace sim
