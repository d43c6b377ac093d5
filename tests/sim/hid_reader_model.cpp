/*
 * Plays the device side of a report-based fingerprint protocol in memory. hostReport() checks one
 * host frame, logs it and hands it to command(), which updates the model and queues answers
 * through reply() or push(), stamped with the time they become readable; nextReport() and
 * takeAll() drain them. Transfers that span several frames are tracked in open_ and openOwner from
 * one hostReport() call to the next. m_ guards the queues, the log and the transfer state: the
 * public entries that touch them lock it, while the private helpers expect it held and must not
 * lock it again.
 */
#include "hid_reader_model.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "reader_secrets.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

namespace sim {

namespace {

// Steady clock, so a change of wall time can neither release a delayed answer early nor hold it
// back. Request times and readyAt values share this time base.
int64_t NowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
// Overwrites two bytes that must already exist: at + 1 has to lie inside v. Bits above the low 16
// are dropped.
void PutLe16(std::vector<uint8_t>& v, size_t at, uint32_t x) {
  v[at] = static_cast<uint8_t>(x & 0xFF);
  v[at + 1] = static_cast<uint8_t>((x >> 8) & 0xFF);
}
// Frame checksum: the byte sum modulo 65536. The bytes FF and 02 give 0x0101.
uint16_t Sum(const uint8_t* p, size_t n) {
  uint32_t s = 0;
  for (size_t i = 0; i < n; ++i) s += p[i];
  return static_cast<uint16_t>(s);
}
std::string Hex(uint8_t b) {
  char t[8];
  std::snprintf(t, sizeof t, "0x%02X", b);
  return t;
}

// RSA (PKCS #1 v1.5) under a DER public key; empty when the key is none.
std::vector<uint8_t> RsaEncrypt(const std::vector<uint8_t>& der, const std::vector<uint8_t>& data) {
  // d2i_PUBKEY advances the pointer it is given, so it gets a separate variable.
  const unsigned char* p = der.data();
  EVP_PKEY* k = der.empty() ? nullptr : d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size()));
  if (!k) return {};
  EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(k, nullptr);
  size_t n = 0;
  std::vector<uint8_t> out;
  // The call with a null output only asks for the size. If either step fails, for example because
  // data is longer than the key size less 11 bytes, out ends up empty, the same result as for an
  // unusable key.
  if (EVP_PKEY_encrypt_init(c) == 1 && EVP_PKEY_encrypt(c, nullptr, &n, data.data(), data.size()) == 1) {
    out.resize(n);
    if (EVP_PKEY_encrypt(c, out.data(), &n, data.data(), data.size()) != 1) n = 0;
    out.resize(n);
  }
  EVP_PKEY_CTX_free(c);
  EVP_PKEY_free(k);
  return out;
}

}  // namespace

std::vector<Request> HidReaderModel::log() const {
  std::lock_guard<std::mutex> g(m_);
  return log_;
}

// The model's own entries come first and the chip's after them, so the order across the two groups
// is not the order in time.
std::vector<std::string> HidReaderModel::violations() const {
  std::lock_guard<std::mutex> g(m_);
  std::vector<std::string> all = violations_;
  all.insert(all.end(), chip.violations.begin(), chip.violations.end());
  return all;
}

void HidReaderModel::clearLog() {
  std::lock_guard<std::mutex> g(m_);
  log_.clear();
}

void HidReaderModel::reset() {
  std::lock_guard<std::mutex> g(m_);
  queue_.clear();
  open_ = Open::None;
  openOwner = -1;
  awaitingResend_.clear();
}

void HidReaderModel::violation(const std::string& what) { violations_.push_back(what); }

// Takes no lock, because command() gets here through imageBytes() with m_ already held. Indexes
// past the end of a supplied image read as 0.
uint8_t HidReaderModel::pixel(size_t i) const {
  if (!image.empty()) return i < image.size() ? image[i] : 0;
  // The row term keeps rows apart: at width 256, i * 7 alone would repeat in every row. Index 256
  // gives (1792 + 3) & 0xFF = 3, while index 0 gives 0.
  return static_cast<uint8_t>((i * 7 + i / width * 3) & 0xFF);
}

std::vector<uint8_t> HidReaderModel::imageBytes() const {
  std::vector<uint8_t> img = image;
  if (img.empty()) {
    img.resize(static_cast<size_t>(width) * height);
    for (size_t i = 0; i < img.size(); ++i) img[i] = pixel(i);
  }
  // The mark goes into the copy, so image itself stays as the test set it. Other sizes go out
  // unmarked.
  if (markImages && width == 256 && height == 360) StampImageMark(img);
  return img;
}

// In broadcast mode only handles already known in copies_ get the report; with none attached it is
// dropped. Otherwise the source is kept with the report so that hostReport() can spot
// interleaving.
void HidReaderModel::push(int source, std::vector<uint8_t> bytes, int64_t readyAt) {
  if (broadcast) {
    for (auto& [s, q] : copies_) q.push_back({source, bytes, readyAt});
    return;
  }
  queue_.push_back({source, std::move(bytes), readyAt});
}

void HidReaderModel::attach(int source) {
  std::lock_guard<std::mutex> g(m_);
  // operator[] creates an empty queue for a new handle and leaves the unread reports of a known
  // one alone.
  copies_[source];
}

// Delayed reports count too, even if nextReport() would not hand them out yet. Without broadcast
// the shared queue is counted whatever the source.
size_t HidReaderModel::pending(int source) const {
  std::lock_guard<std::mutex> g(m_);
  if (!broadcast) return queue_.size();
  auto it = copies_.find(source);
  return it == copies_.end() ? 0 : it->second.size();
}

// Builds one answer: head byte, two zero bytes, length (confirmation plus data), confirmation,
// data, checksum. One data byte therefore gives length 2 and puts the checksum at offset 7. An
// entry in confirmation overrides the code passed in.
void HidReaderModel::reply(int source, uint8_t cmd, uint8_t conf, const std::vector<uint8_t>& data, int64_t at) {
  // Returns before the one-shot faults are used up, so badReplyHead and replyLengthField wait for
  // the next reply that is really sent.
  if (silent.count(cmd)) return;
  auto c = confirmation.find(cmd);
  if (c != confirmation.end()) conf = c->second;
  std::vector<uint8_t> r(replySize(), 0);
  // Eight bytes go to the framing. Longer data is cut, at 56 bytes for 65-byte reports, so callers
  // with more to send must split it first.
  size_t n = std::min(data.size(), replySize() - 8);
  r[0] = badReplyHead ? 0xAB : 0xAA;
  badReplyHead = false;
  uint32_t len = static_cast<uint32_t>(n + 1);
  if (replyLengthField >= 0) {
    len = static_cast<uint32_t>(replyLengthField);
    replyLengthField = -1;
  }
  PutLe16(r, 3, len);
  r[5] = conf;
  std::copy(data.begin(), data.begin() + static_cast<long>(n), r.begin() + 6);
  // Summed after the length field is written, so a forced length still has a matching checksum and
  // the host meets a single fault.
  PutLe16(r, 6 + n, Sum(r.data() + 3, n + 3));
  push(source, std::move(r), at);
}

// After the report id comes the frame: 88 00 00, a length covering command and data, the command,
// the data and a checksum over everything from the length field on. A command with two data bytes
// has length 3 and a frame of 10 bytes.
void HidReaderModel::hostReport(int source, const uint8_t* report, size_t n) {
  std::lock_guard<std::mutex> g(m_);
  if (n != static_cast<size_t>(reportLength)) violation("report of " + std::to_string(n) + " bytes");
  // The shortest frame is 8 bytes (length 1, no data), plus the report id. Anything less cannot be
  // parsed.
  if (n < 9) return;
  if (report[0] != 0) violation("report id " + std::to_string(report[0]));
  const uint8_t* f = report + 1;
  size_t fn = n - 1;
  if (f[0] != 0x88 || f[1] != 0 || f[2] != 0) {
    violation("bad frame head");
    return;
  }
  size_t len = Le16(f + 3);
  // Must come before the checksum and the copies below, which read up to f + len + 7.
  if (len < 1 || len + 7 > fn) {
    violation("frame length " + std::to_string(len) + " beyond the report");
    return;
  }
  // Recorded without returning: the command still runs, so the host gets its answer and the test
  // sees the violation afterwards.
  if (Sum(f + 3, len + 2) != Le16(f + 5 + len)) violation("bad checksum");
  for (size_t i = len + 7; i < fn; ++i)
    if (f[i] != 0) {
      violation("padding not zero");
      break;
    }
  // Frames with a bad head or length have returned by now and never reach the log; those with a
  // bad checksum or padding do.
  Request r;
  r.atMs = NowMs();
  r.source = source;
  r.command = f[5];
  r.frame.assign(f, f + len + 7);
  r.data.assign(f + 6, f + 5 + len);
  log_.push_back(r);

  // Another handle writing while a transfer is open or answers are unread
  // means two transfers interleave.
  if (open_ != Open::None && openOwner != source)
    violation("interleaved: " + Hex(r.command) + " from handle " + std::to_string(source) + " during a transfer of " +
              std::to_string(openOwner));
  // Answers to another handle stay queued, while the same handle's leftovers are discarded, or
  // they would be taken for the answer to the new command. 0x07 is exempt because image packets
  // may still be unread when the host asks for a missing one.
  if (!queue_.empty() && queue_.front().source != source)
    violation("interleaved: " + Hex(r.command) + " while answers to another handle are unread");
  else if (!queue_.empty() && r.command != 0x07)
    queue_.clear();  // the host gave up on them
  // Runs before the notification, so a woken nextReport() finds the answers in the queue.
  command(source, r);
  cv_.notify_all();
}

// Called with m_ held. While a host transfer is open, each frame is taken as its next piece;
// otherwise the switch serves the command. All answers to one request share the same ready time.
void HidReaderModel::command(int source, const Request& r) {
  const uint8_t cmd = r.command;
  const auto& d = r.data;
  int64_t at = NowMs();
  auto dl = delayMs.find(cmd);
  if (dl != delayMs.end()) at += dl->second;
  // Reads the i-th 16-bit little-endian value of the data, or 0 when the data is too short:
  // value(1) needs four bytes.
  auto value = [&](size_t i) { return d.size() >= 2 * i + 2 ? Le16(d.data() + 2 * i) : uint16_t{0}; };

  // Multi-frame transfers from the host.
  if (open_ == Open::TemplateIn || open_ == Open::VoiceIn || open_ == Open::LongIn) {
    uint8_t want = open_ == Open::TemplateIn ? 0x53 : open_ == Open::VoiceIn ? 0x71 : openCommand;
    // A stray command gets no answer and leaves the transfer open, so the right sender can still
    // continue it.
    if (cmd != want || openOwner != source) {
      violation("expected " + Hex(want) + ", got " + Hex(cmd));
      return;
    }
    if (d.size() < 2) {
      violation("piece without number");
      return;
    }
    uint16_t num = Le16(d.data());
    // Numbers run from 0, and the closing piece carries 0xFFFF in place of its number.
    // Out-of-order data is still appended in order of arrival.
    if (num != 0xFFFF && num != nextPiece_) violation("piece " + std::to_string(num) + " out of order");
    ++nextPiece_;
    incoming_.insert(incoming_.end(), d.begin() + 2, d.end());
    if (num != 0xFFFF) return;
    // The state is closed before the data is handled, so the next frame is served as an ordinary
    // command.
    Open was = open_;
    open_ = Open::None;
    openOwner = -1;
    if (was == Open::TemplateIn) {
      templates[incomingKey_] = incoming_;
      // Pushed directly, so silent and confirmation do not affect it. Length 3 is the confirmation
      // and the two number bytes; the checksum is 3 + 0xFF + 0xFF = 0x0201.
      std::vector<uint8_t> pkt(replySize(), 0);  // one closing packet
      pkt[0] = 0xAA;
      PutLe16(pkt, 3, 3);
      PutLe16(pkt, 6, 0xFFFF);
      PutLe16(pkt, 8, Sum(pkt.data() + 3, 5));
      push(source, pkt, at);
    } else if (was == Open::VoiceIn) {
      voiceData = incoming_;
      if (voiceData.size() != voiceLength_) violation("voice length differs from its header");
      reply(source, 0x71, 0, {}, at);
    } else {
      longData = incoming_;
      if (openCommand == 0x61) chipAnswer(source, incoming_, at);
      if (openCommand == 0x73) {
        // Blocks are numbered from 1: the count is read before this block is stored, so the first
        // must carry 1. A bad header is recorded, but the block is kept and confirmed.
        if (incoming_.size() < 12 || Le16(incoming_.data()) != 5 || Le16(incoming_.data() + 2) != 8200 ||
            Le16(incoming_.data() + 4) != firmwareBlocks.size() + 1 ||
            std::memcmp(incoming_.data() + 6, "Q\0R\0V\0", 6) != 0)
          violation("firmware block header");
        firmwareBlocks.push_back(incoming_);
        reply(source, 0x73, 0, {}, at);
      }
    }
    return;
  }

  switch (cmd) {
    case 0x02: case 0x04: case 0x08: case 0x41: case 0x42: case 0x46: case 0x50: case 0x57: case 0x58:
    case 0x59: case 0x5B: case 0x60: case 0x62: case 0x76: case 0xE0:
      reply(source, cmd, 0, {}, at);
      break;
    case 0x6A:
      if (nr) nrAnswer(source, cmd, at);
      else reply(source, cmd, 0, {}, at);
      break;
    case 0x09: {
      bool present = fingerPresent;
      if (!fingerScript.empty()) present = fingerScript.front(), fingerScript.pop_front();
      reply(source, cmd, present ? 0 : 1, {}, at);
      break;
    }
    case 0x69: case 0x6B: nrAnswer(source, cmd, at); break;
    case 0x0D: reply(source, cmd, 0, {version.begin(), version.end()}, at); break;
    case 0x5F: reply(source, cmd, 0, {chipVersion.begin(), chipVersion.end()}, at); break;
    case 0x74: reply(source, cmd, 0, {bootVersion.begin(), bootVersion.end()}, at); break;
    case 0xA2: reply(source, cmd, 0, {serialNumber.begin(), serialNumber.end()}, at); break;
    case 0xA1:
      serialNumber.assign(d.begin(), d.end());
      reply(source, cmd, 0, {}, at);
      break;
    case 0x44: reply(source, cmd, 0, {checkFlag}, at); break;
    case 0x49: reply(source, cmd, 0, {imageArea}, at); break;
    case 0x54: reply(source, cmd, 0, {matchResult}, at); break;
    case 0x5C: reply(source, cmd, 0, {matchScore}, at); break;
    case 0x55: reply(source, cmd, 0, {static_cast<uint8_t>(searchResult), static_cast<uint8_t>(searchResult >> 8)}, at); break;
    case 0x56: reply(source, cmd, 0, {static_cast<uint8_t>(capacity), static_cast<uint8_t>(capacity >> 8)}, at); break;
    case 0x5A:
      matchLevel = d.empty() ? -1 : d[0];
      reply(source, cmd, 0, {}, at);
      break;
    case 0x5D:
      userInfo.assign(d.begin(), d.end());
      reply(source, cmd, 0, {}, at);
      break;
    case 0x5E: {
      // Answers with a full data area, padded with 0xFF behind the stored bytes; longer user
      // information is cut to fit.
      std::vector<uint8_t> out(replySize() - 8, 0xFF);
      std::copy_n(userInfo.begin(), std::min(userInfo.size(), out.size()), out.begin());
      reply(source, cmd, 0, out, at);
      break;
    }
    case 0xEB:
      baudCode = d.empty() ? 0 : d[0];
      reply(source, cmd, 0, {}, at);
      break;
    case 0xEC: reply(source, cmd, 0, {baudCode}, at); break;
    case 0xEF:
      // High byte first, unlike the other 16-bit answers: 0x0102 goes out as 01 02, whereas a
      // capacity of 1000 goes out as E8 03.
      reply(source, cmd, 0,
            {static_cast<uint8_t>(target1 >> 8), static_cast<uint8_t>(target1), static_cast<uint8_t>(target2 >> 8),
             static_cast<uint8_t>(target2)},
            at);
      break;
    case 0xE1: case 0xE2: case 0xE3: case 0xE7: case 0xE9:
      optic[cmd] = d;
      reply(source, cmd, 0, {}, at);
      break;
    case 0xE4: case 0xE5: case 0xE6: case 0xE8: case 0xEA: {
      // Maps each read command to the command that stored its data. Reading before any write
      // answers with no data bytes.
      static const std::map<uint8_t, uint8_t> writer = {{0xE4, 0xE1}, {0xE5, 0xE2}, {0xE6, 0xE3}, {0xE8, 0xE7}, {0xEA, 0xE9}};
      reply(source, cmd, 0, optic[writer.at(cmd)], at);
      break;
    }
    case 0x82: {
      // The key is derived from the same bytes the image commands send, so changing image or
      // markImages between the two changes the key.
      auto key = AuthKey(imageBytes());
      if (authWrongKey) key[0] ^= 0x40;
      reply(source, cmd, 0, AuthAnswer(key, d.data(), d.size(), authBadPadding), at);
      break;
    }
    case 0x0F: {
      auto img = imageBytes();
      // Looked up here although reply() applies it as well, because a refused or silent capture
      // must not be followed by image packets.
      uint8_t conf = confirmation.count(cmd) ? confirmation[cmd] : 0;
      std::vector<uint8_t> info(14, 0);
      PutLe16(info, 2, width);
      PutLe16(info, 4, height);
      std::copy_n(sensor, 8, info.begin() + 6);
      reply(source, cmd, conf, info, at);
      if (conf != 0 || silent.count(cmd)) break;
      sendImagePackets(source, img, at);
      break;
    }
    case 0x07: {
      uint16_t k = value(0);
      // An unexpected number is recorded and still answered. The last missing packet closes the
      // resend state, even when silent then suppresses the answer.
      if (open_ != Open::Resend || !awaitingResend_.count(k)) violation("resend of packet " + std::to_string(k) + " not missing");
      awaitingResend_.erase(k);
      if (awaitingResend_.empty() && open_ == Open::Resend) open_ = Open::None, openOwner = -1;
      if (silent.count(cmd)) break;
      size_t p = static_cast<size_t>(reportLength) - 3;
      size_t total = static_cast<size_t>(width) * height;
      std::vector<uint8_t> pkt(replySize(), 0);
      PutLe16(pkt, 0, resendWrongNumber ? k + 1 : k);
      const auto img = imageBytes();
      // Same split as sendImagePackets(): packet k starts at k * p. Bytes past the end of the
      // image stay zero.
      for (size_t i = 0; i < p && k * p + i < total && k * p + i < img.size(); ++i) pkt[2 + i] = img[k * p + i];
      if (resendShort) pkt.resize(pkt.size() - 1);
      push(source, pkt, at);
      break;
    }
    case 0x40: case 0x45: case 0xED: {
      std::vector<uint8_t> info(14, 0);
      PutLe16(info, 2, width);
      PutLe16(info, 4, height);
      std::copy_n(sensor, 8, info.begin() + 6);
      reply(source, cmd, 0, info, at);
      if (!silent.count(cmd)) sendStream(source, cmd, imageBytes(), at);
      break;
    }
    case 0x51: {
      reply(source, cmd, 0, {}, at);
      // An unknown key gives an empty template, which sendTemplate() still answers with one
      // closing packet.
      auto t = templates.find({value(0), value(1)});
      sendTemplate(source, t == templates.end() ? std::vector<uint8_t>() : t->second, at);
      break;
    }
    case 0x52:
      incomingKey_ = {value(0), value(1)};
      incoming_.clear();
      nextPiece_ = 0;
      open_ = Open::TemplateIn;
      openOwner = source;
      reply(source, cmd, 0, {}, at);
      break;
    case 0x70:
      voiceNumber = d.empty() ? -1 : d[0];
      voiceLength_ = d.size() >= 5 ? static_cast<uint32_t>(Le16(d.data() + 1) | (Le16(d.data() + 3) << 16)) : 0;
      incoming_.clear();
      nextPiece_ = 0;
      open_ = Open::VoiceIn;
      openOwner = source;
      reply(source, cmd, 0, {}, at);
      break;
    case 0x61: case 0x73:
      // Long data: the first piece opens the transfer, the one numbered 0xFFFF ends it.
      incoming_.clear();
      nextPiece_ = 0;
      open_ = Open::LongIn;
      openOwner = source;
      openCommand = cmd;
      // Runs the same frame again: open_ is now LongIn, so it is taken as a piece and cannot come
      // back to this case.
      command(source, r);
      break;
    case 0x68: case 0x6C:
      if (d.size() < 3) {
        violation("indexed piece without its header");
        break;
      }
      // Each piece starts with the total (two bytes) and its index. Index 0 restarts the buffer,
      // which 0x68 and 0x6C share.
      if (d[2] == 0) indexedData.clear();
      indexedData.insert(indexedData.end(), d.begin() + 3, d.end());
      // The RSA key is answered once, when all of it has arrived.
      if (cmd == 0x68 && indexedData.size() >= Le16(d.data())) {
        rsaKey = indexedData;
        reply(source, cmd, 0, {}, at);
      }
      // Nothing is answered until the announced total has arrived, so the host must send all
      // pieces without waiting between them.
      if (cmd == 0x6C && indexedData.size() >= Le16(d.data())) nrEncrypt(source, indexedData, at);
      break;
    case 0x75: firmwareDone = true; break;
    default:
      violation("unknown command " + Hex(cmd));
      reply(source, cmd, 1, {}, at);
  }
}

// Splits the image into numbered packets with no head or checksum. With 65-byte reports each
// carries 62 bytes, so 92160 bytes make 1487 packets and the last holds 28.
void HidReaderModel::sendImagePackets(int source, const std::vector<uint8_t>& img, int64_t at) {
  const size_t p = static_cast<size_t>(reportLength) - 3;
  const size_t c = (img.size() + p - 1) / p;
  for (size_t k = 0; k < c; ++k) {
    std::vector<uint8_t> pkt(replySize(), 0);
    PutLe16(pkt, 0, static_cast<uint32_t>(k));
    for (size_t i = 0; i < p && k * p + i < img.size(); ++i) pkt[2 + i] = img[k * p + i];
    if (!dropPackets.count(static_cast<uint16_t>(k))) push(source, pkt, at);
    if (duplicatePackets.count(static_cast<uint16_t>(k))) push(source, pkt, at);
    // The extra packet is numbered c, the first number past the end.
    if (static_cast<int>(k) == outOfRangeAfter) {
      std::vector<uint8_t> bad(replySize(), 0);
      PutLe16(bad, 0, static_cast<uint32_t>(c));
      push(source, bad, at);
    }
  }
  // Numbers past the last packet are left out; they could never be asked for and would keep the
  // transfer open.
  awaitingResend_.clear();
  for (uint16_t k : dropPackets)
    if (k < c) awaitingResend_.insert(k);
  if (!awaitingResend_.empty()) {
    open_ = Open::Resend;
    openOwner = source;
  }
}

// Raw image bytes with no number or checksum, so the host can rely only on order and count: 92160
// bytes make 1440 reports of 64.
void HidReaderModel::sendStream(int source, uint8_t, const std::vector<uint8_t>& img, int64_t at) {
  const size_t per = static_cast<size_t>(reportLength) - 1;
  for (size_t off = 0; off < img.size(); off += per) {
    std::vector<uint8_t> r(replySize(), 0);
    std::copy_n(img.begin() + static_cast<long>(off), std::min(per, img.size() - off), r.begin());
    push(source, r, at);
  }
}

// Sends numbered packets of up to reportLength - 11 bytes, the last one numbered 0xFFFF. With
// 65-byte reports a 100-byte template goes out as 54 bytes numbered 0 and 46 numbered 0xFFFF.
void HidReaderModel::sendTemplate(int source, const std::vector<uint8_t>& t, int64_t at) {
  const size_t piece = static_cast<size_t>(reportLength) - 11;
  // An empty template still needs one packet, since 0xFFFF is what tells the host to stop.
  const size_t count = t.empty() ? 1 : (t.size() + piece - 1) / piece;
  for (size_t i = 0; i < count; ++i) {
    bool last = i + 1 == count;
    size_t m = last ? t.size() - i * piece : piece;
    std::vector<uint8_t> pkt(replySize(), 0);
    pkt[0] = 0xAA;
    PutLe16(pkt, 3, static_cast<uint32_t>(m + 3));
    pkt[5] = static_cast<int>(i) == templateBadConfAt ? 1 : 0;
    PutLe16(pkt, 6, last ? 0xFFFF : static_cast<uint32_t>(i));
    std::copy_n(t.begin() + static_cast<long>(i * piece), m, pkt.begin() + 8);
    uint16_t sum = Sum(pkt.data() + 3, m + 5);
    if (static_cast<int>(i) == templateBadChecksumAt) sum ^= 0x5A5A;
    PutLe16(pkt, 8 + m, sum);
    push(source, pkt, at);
  }
}

// Passes the collected message to the chip model and sends its answer as 0x61 replies, each led by
// a piece number. With 65-byte reports 120 bytes become pieces of 54, 54 and 12, numbered 0, 1 and
// 0xFFFF.
void HidReaderModel::chipAnswer(int source, const std::vector<uint8_t>& message, int64_t at) {
  std::vector<uint8_t> a = chip.handle(message);
  const size_t piece = replySize() - 8 - 2;
  if (ChipModel::SingleReply(chip.log.empty() ? 0 : chip.log.back().command)) {
    if (a.size() > piece) violation("chip answer longer than one reply");
    std::vector<uint8_t> d = {0xFF, 0xFF};
    d.insert(d.end(), a.begin(), a.end());
    reply(source, 0x61, 0, d, at);
    return;
  }
  // The off == 0 test lets an empty answer through once, as a single closing piece.
  for (size_t off = 0; off < a.size() || off == 0; off += piece) {
    const bool last = off + piece >= a.size();
    const uint16_t num = last ? 0xFFFF : static_cast<uint16_t>(off / piece);
    std::vector<uint8_t> d = {static_cast<uint8_t>(num), static_cast<uint8_t>(num >> 8)};
    d.insert(d.end(), a.begin() + static_cast<long>(off), a.begin() + static_cast<long>(std::min(a.size(), off + piece)));
    reply(source, 0x61, 0, d, at);
    if (last) break;
  }
}

// Sends nrTemplate in a fixed number of replies, whatever its size: eight of 54 bytes hold exactly
// 432, and one 513-byte report has room for 502. Template bytes beyond that are not sent; a
// shorter template leaves later replies with just their number.
void HidReaderModel::nrAnswer(int source, uint8_t cmd, int64_t at) {
  const bool leadIn = nrLeadIn && reportLength == 513;
  if (leadIn) {
    // This reply is numbered 0 like the first real piece after it, so the number alone does not
    // tell them apart.
    std::vector<uint8_t> first(64, 0xEE);
    first[0] = first[1] = 0;
    reply(source, cmd, 0, first, at);
  }
  // The pieces of a 65-byte reader: 64 - 8 - 2 bytes.
  const size_t piece = leadIn ? 54 : replySize() - 8 - 2;
  const size_t replies = reportLength == 513 && !leadIn ? 1 : 8;
  for (size_t k = 0; k < replies; ++k) {
    const size_t off = k * piece;
    std::vector<uint8_t> d = {static_cast<uint8_t>(k), 0};
    if (k + 1 == replies) d = {0xFF, 0xFF};
    if (off < nrTemplate.size())
      d.insert(d.end(), nrTemplate.begin() + static_cast<long>(off),
               nrTemplate.begin() + static_cast<long>(std::min(nrTemplate.size(), off + piece)));
    reply(source, cmd, 0, d, at);
  }
}

// Encrypts with the key from 0x68 and splits the result into pieces led by total and index. With
// 65-byte reports each holds 53 bytes, so 256 bytes take five pieces, the last of 44.
void HidReaderModel::nrEncrypt(int source, const std::vector<uint8_t>& data, int64_t at) {
  std::vector<uint8_t> out = RsaEncrypt(rsaKey, data);
  if (out.empty()) {
    // Without a usable key the data is XORed with a constant, which a test can reverse to check
    // the transport.
    out = data;
    for (auto& b : out) b ^= 0x5A;
  }
  const size_t piece = replySize() - 8 - 3;
  // Changes only the announced total; the pieces still cover all of out.
  const size_t total = nrTotal >= 0 ? static_cast<size_t>(nrTotal) : out.size();
  for (size_t off = 0, i = 0; off < out.size(); off += piece, ++i) {
    std::vector<uint8_t> d = {static_cast<uint8_t>(total), static_cast<uint8_t>(total >> 8), static_cast<uint8_t>(i)};
    d.insert(d.end(), out.begin() + static_cast<long>(off), out.begin() + static_cast<long>(std::min(out.size(), off + piece)));
    reply(source, 0x6C, 0, d, at);
  }
}

// A report longer than capacity is cut and the rest is lost. A timeout of zero or less checks the
// queue once without waiting.
int HidReaderModel::nextReport(int source, uint8_t* buf, size_t capacity, size_t* n, int timeoutMs) {
  std::unique_lock<std::mutex> g(m_);
  const int64_t deadline = NowMs() + std::max(timeoutMs, 0);
  for (;;) {
    // Chosen anew on each pass, because the lock is released while waiting and the queue may have
    // changed. Only the front is examined, so a delayed report also holds back those behind it.
    std::deque<Pending>& q = broadcast ? copies_[source] : queue_;
    int64_t now = NowMs();
    if (!q.empty() && q.front().readyAt <= now) {
      auto& b = q.front().bytes;
      *n = std::min(b.size(), capacity);
      std::memcpy(buf, b.data(), *n);
      q.pop_front();
      return 1;
    }
    if (now >= deadline) return 0;
    int64_t until = deadline;
    if (!q.empty()) until = std::min(until, q.front().readyAt);
    // Sleeps until the front report is due or the deadline comes, whichever is first; hostReport()
    // wakes it sooner. An early wake just repeats the checks.
    cv_.wait_for(g, std::chrono::milliseconds(std::max<int64_t>(until - now, 1)));
  }
}

// Ignores readyAt, so delays set in delayMs have no effect here. On the shared queue it stops at
// the first report for another source, which keeps the order intact.
std::vector<std::vector<uint8_t>> HidReaderModel::takeAll(int source) {
  std::lock_guard<std::mutex> g(m_);
  std::vector<std::vector<uint8_t>> out;
  std::deque<Pending>& q = broadcast ? copies_[source] : queue_;
  while (!q.empty() && (broadcast || q.front().source == source)) {
    out.push_back(std::move(q.front().bytes));
    q.pop_front();
  }
  return out;
}

}  // namespace sim
