/*
 * Sends commands to a chip behind the fingerprint reader by wrapping its messages in HID frames,
 * and carries firmware and the NR enrolment over the same channel. BuildChipMessage frames a
 * request and ParseChipAnswer checks an answer; the patterns A to E pair them with different ways
 * of sending and of collecting replies. A chip command packs its arguments with ChipData, runs one
 * pattern and copies the answer out. The NR calls skip the chip framing and read their replies
 * directly.
 */
#include "chip_tunnel.h"

#include <algorithm>
#include <cstring>

#include "byte_order.h"
#include "platform/device.h"

namespace dactyr {

namespace {


// The prompts of the NR enrolment, in the library's code page (GBK).
constexpr char kPressFinger[] = "\xC7\xEB\xB0\xB4\xCA\xD6\xD6\xB8";           // 请按手指
constexpr char kLiftFinger[] = "\xC7\xEB\xC4\xC3\xBF\xAA\xCA\xD6\xD6\xB8";    // 请拿开手指

// Takes no capacity, so the caller's area must hold the largest answer the command can bring. An
// empty answer leaves out alone and sets the length to 0.
int Out(const std::vector<uint8_t>& data, uint8_t* out, int* outLength) {
  if (!data.empty()) std::memcpy(out, data.data(), data.size());
  *outLength = static_cast<int>(data.size());
  return kChipOk;
}

}  // namespace

// ---- pure parts ----

std::vector<uint8_t> BuildChipMessage(uint8_t command, const uint8_t* data, size_t n) {
  // The 9 extra bytes are the start byte, two of length, the command, three zero bytes, the XOR
  // and the end byte. The length field, high byte first, counts command, zeros and data: 2 data
  // bytes give a length of 6 and a message of 11.
  std::vector<uint8_t> m(n + 9, 0);
  m[0] = 0x02;
  m[1] = static_cast<uint8_t>(((n + 4) >> 8) & 0xFF);
  m[2] = static_cast<uint8_t>((n + 4) & 0xFF);
  m[3] = command;
  if (n) std::memcpy(m.data() + 7, data, n);
  uint8_t x = 0;
  // The XOR covers the length through the last data byte, without the start byte. A command 0x10
  // with no data gives 0x00 ^ 0x04 ^ 0x10 = 0x14.
  for (size_t i = 1; i < n + 7; ++i) x ^= m[i];
  m[n + 7] = x;
  m[n + 8] = 0x03;
  return m;
}

int ParseChipAnswer(const uint8_t* msg, size_t available, uint8_t* out, size_t capacity, size_t* outLength) {
  if (outLength) *outLength = 0;
  if (available < 1 || msg[0] != 0x02) return kChipNoStx;
  if (available < 5) return kChipBadXor;
  const size_t l = static_cast<size_t>(msg[1] << 8 | msg[2]);
  // Status is tested before the length, so a refused command reports kChipStatus whatever length
  // came with it.
  if (msg[3] != 0) return kChipStatus;
  // The whole message must have arrived and its data fit the caller's area.
  if (l < 2 || l + 5 > available || l - 2 > capacity) return kChipBadXor;
  // The length counts two status bytes before the data. With 6 there are 4 data bytes at 5 to 8,
  // the XOR at 9 and the end byte at 10, which is the l + 5 = 11 bytes required above.
  const size_t n = l - 2;
  // Data is copied before the XOR is checked, so after an error out may hold bytes that must not
  // be used; outLength then stays 0.
  if (n && out) std::memcpy(out, msg + 5, n);
  uint8_t x = 0;
  for (size_t i = 1; i < 5 + n; ++i) x ^= msg[i];
  if (x != msg[5 + n]) return kChipBadXor;
  if (msg[6 + n] != 0x03) return kChipNoEtx;
  if (outLength) *outLength = n;
  return kChipOk;
}

std::vector<uint8_t> FirmwareBlockHeader(uint16_t number) {
  // The block number goes low byte first: 258 (0x0102) is sent as 0x02, 0x01.
  return {5, 0, 0x08, 0x20, static_cast<uint8_t>(number & 0xFF), static_cast<uint8_t>(number >> 8),
          'Q', 0, 'R', 0, 'V', 0};
}

std::vector<FirmwareBlock> FirmwareBlocks(size_t length) {
  std::vector<FirmwareBlock> blocks;
  const size_t t = (length + kFirmwareBlock - 1) / kFirmwareBlock;
  for (size_t i = 0; i < t; ++i) {
    FirmwareBlock b;
    // Reading starts 8 bytes into the image, yet the sent sizes add up to the full length. A last
    // block of 100 bytes therefore carries 92 from the image and 8 zeros.
    b.offset = 8 + kFirmwareBlock * i;
    const bool last = i + 1 == t;
    b.sent = last ? length - kFirmwareBlock * i : kFirmwareBlock;
    // Never past the caller's image: what lies beyond it goes as zero bytes.
    const size_t avail = b.offset < length ? length - b.offset : 0;
    b.bytes = std::min(b.sent, avail);
    blocks.push_back(b);
  }
  return blocks;
}

ChipData& ChipData::block(const uint8_t* p, size_t n) {
  // Each block is preceded by its length in four bytes, low byte first: 300 goes as 0x2C, 0x01, 0,
  // 0.
  for (int i = 0; i < 4; ++i) byte(static_cast<int>((n >> (8 * i)) & 0xFF));
  if (n) d_.insert(d_.end(), p, p + n);
  return *this;
}

// ---- transfers ----

int ChipChannel::single(uint8_t cmd, const std::vector<uint8_t>& data, size_t area, std::vector<uint8_t>* message) {
  if (data.size() + 9 > area) return kChipFailed;  // refused before anything is sent
  std::vector<uint8_t> m = BuildChipMessage(cmd, data.data(), data.size());
  // Two bytes precede the chip message in the frame; answers have two in the same place, which the
  // reply readers step over.
  message->assign({0xFF, 0xFF});
  message->insert(message->end(), m.begin(), m.end());
  return kChipOk;
}

int ChipChannel::reply(uint8_t (&report)[4096], const uint8_t** d, size_t* dn) {
  uint8_t conf = 0;
  // A failed transfer and a reader that answers with a non-zero confirmation get different codes,
  // so callers can tell silence from refusal.
  if (hid_.receiveReply(report, &conf, d, dn, 5000) != 0) return kChipReadFailed;
  return conf != 0 ? kChipRefused : kChipOk;
}

int ChipChannel::replyMessage(std::vector<uint8_t>* answer, size_t area) {
  uint8_t report[4096];
  const uint8_t* d = nullptr;
  size_t dn = 0;
  if (int rc = reply(report, &d, &dn)) return rc;
  if (dn < 2) return kChipBadAnswer;
  std::vector<uint8_t> data(area);
  size_t n = 0;
  // An answer has five bytes before its data and two after, so an area holds at most area - 7 data
  // bytes. Every parse error becomes kChipBadAnswer here, unlike in patternA.
  if (ParseChipAnswer(d + 2, dn - 2, data.data(), area - 7, &n) != kChipOk) return kChipBadAnswer;
  data.resize(n);
  *answer = std::move(data);
  return kChipOk;
}

int ChipChannel::replyPieces(std::vector<uint8_t>* answer, size_t area) {
  std::vector<uint8_t> msg;
  uint8_t report[4096];
  // Bounded by the area: every piece but a last empty one brings a byte.
  for (size_t replies = 0; replies <= area; ++replies) {
    const uint8_t* d = nullptr;
    size_t dn = 0;
    if (int rc = reply(report, &d, &dn)) return rc;
    if (dn < 2) return kChipBadAnswer;
    // Checked before the append, so the collected message never outgrows the area.
    if (msg.size() + dn - 2 > area) return kChipBadAnswer;
    msg.insert(msg.end(), d + 2, d + dn);
    // A piece may end anywhere in the message, so parsing waits until the piece marked as last has
    // been added.
    if (Le16(d) != kLastPiece) continue;
    std::vector<uint8_t> data(area);
    size_t n = 0;
    if (ParseChipAnswer(msg.data(), msg.size(), data.data(), area - 7, &n) != kChipOk) return kChipBadAnswer;
    data.resize(n);
    *answer = std::move(data);
    return kChipOk;
  }
  return kChipBadAnswer;
}

int ChipChannel::patternA(uint8_t cmd, const std::vector<uint8_t>& data, std::vector<uint8_t>* answer) {
  std::vector<uint8_t> m;
  if (int rc = single(cmd, data, kChipArea, &m)) return rc;
  uint8_t out[4096] = {};
  const int cap = hid_.rin() - 9;
  if (int rc = hid_.exchange(kHidChipTunnel, m.data(), m.size(), out, cap, 1000)) return rc;
  std::vector<uint8_t> d(kChipMaxData);
  size_t n = 0;
  // The parser's own code is the result.
  if (int rc = ParseChipAnswer(out + 2, static_cast<size_t>(cap - 2), d.data(), d.size(), &n)) return rc;
  d.resize(n);
  *answer = std::move(d);
  return kChipOk;
}

int ChipChannel::patternB(uint8_t cmd, const std::vector<uint8_t>& data, std::vector<uint8_t>* answer, size_t area) {
  std::vector<uint8_t> m;
  if (int rc = single(cmd, data, area, &m)) return rc;
  if (hid_.sendFrame(kHidChipTunnel, m.data(), m.size()) != 0) return kChipSendFailed;
  return replyPieces(answer, area);
}

int ChipChannel::patternC(uint8_t cmd, const std::vector<uint8_t>& data, std::vector<uint8_t>* answer) {
  std::vector<uint8_t> m;
  if (int rc = single(cmd, data, kChipArea, &m)) return rc;
  if (hid_.sendFrame(kHidChipTunnel, m.data(), m.size()) != 0) return kChipSendFailed;
  return replyMessage(answer, kChipArea);
}

int ChipChannel::patternD(uint8_t cmd, const std::vector<uint8_t>& data, std::vector<uint8_t>* answer) {
  if (data.size() + 9 > kChipArea) return kChipFailed;
  std::vector<uint8_t> m = BuildChipMessage(cmd, data.data(), data.size());
  // sendPackets gets the bare message, without the two leading bytes that single adds for
  // sendFrame.
  if (hid_.sendPackets(kHidChipTunnel, m.data(), m.size()) != 0) return kChipSendFailed;
  return replyMessage(answer, kChipArea);
}

int ChipChannel::patternE(uint8_t cmd, const std::vector<uint8_t>& data, std::vector<uint8_t>* answer, size_t area) {
  if (data.size() + 9 > area) return kChipFailed;
  std::vector<uint8_t> m = BuildChipMessage(cmd, data.data(), data.size());
  if (hid_.sendPackets(kHidChipTunnel, m.data(), m.size()) != 0) return kChipReadFailed;
  return replyPieces(answer, area);
}

// ---- chip commands ----

int ChipChannel::version(char* text, size_t capacity) {
  std::vector<uint8_t> a;
  if (int rc = patternA(kChipVersion, {}, &a)) return rc;
  // The answer need not end in a zero, so the search is bounded by its size. capacity must be at
  // least 1 because one byte is kept for the ending zero.
  size_t n = std::min(strnlen(reinterpret_cast<const char*>(a.data()), a.size()), capacity - 1);
  if (n) std::memcpy(text, a.data(), n);
  text[n] = 0;
  return kChipOk;
}

int ChipChannel::random(int count, uint8_t* out) {
  std::vector<uint8_t> a;
  if (int rc = patternB(kChipRandom, ChipData().u16(count).bytes(), &a)) return rc;
  // A short or long answer is refused before copying, so out receives exactly count bytes or none.
  if (a.size() != static_cast<size_t>(count)) return kChipRandomCount;
  if (!a.empty()) std::memcpy(out, a.data(), a.size());
  return kChipOk;
}

int ChipChannel::importCertificate(int id, const uint8_t* cert, size_t n) {
  std::vector<uint8_t> a;
  return patternD(kChipImportCert, ChipData().byte(id).block(cert, n).bytes(), &a);
}

int ChipChannel::exportCertificate(int id, uint8_t* out, int* outLength) {
  std::vector<uint8_t> a;
  if (int rc = patternB(kChipExportCert, ChipData().byte(id).bytes(), &a)) return rc;
  // The certificate follows a four-byte length that must match exactly: an answer of 104 bytes has
  // to announce 100.
  if (a.size() < 4 || Le32(a.data()) != a.size() - 4) return kChipBadAnswer;
  if (a.size() > 4) std::memcpy(out, a.data() + 4, a.size() - 4);
  *outLength = static_cast<int>(a.size() - 4);
  return kChipOk;
}

int ChipChannel::sm3(const uint8_t* in, size_t n, uint8_t* out, int* outLength) {
  std::vector<uint8_t> a;
  if (int rc = patternE(kChipSm3, ChipData().block(in, n).bytes(), &a, kChipLargeArea)) return rc;
  return Out(a, out, outLength);
}

int ChipChannel::cipher(uint8_t cmd, int b1, int b2, const uint8_t* in, size_t n, uint8_t* out, int* outLength) {
  std::vector<uint8_t> a;
  if (int rc = patternE(cmd, ChipData().byte(b1).byte(b2).block(in, n).bytes(), &a, kChipArea)) return rc;
  return Out(a, out, outLength);
}

int ChipChannel::downData(const std::vector<uint8_t>& head, int r, const uint8_t* in, size_t n, uint8_t* out,
                          int* outLength) {
  ChipData d;
  for (uint8_t b : head) d.byte(b);
  d.byte(r).block(in, n);
  std::vector<uint8_t> a;
  // The size of head picks the command: two bytes mean data, any other size a key.
  const uint8_t cmd = head.size() == 2 ? kChipDownData : kChipDownKey;
  if (int rc = patternC(cmd, d.bytes(), &a)) return rc;
  // Only the low byte of r is sent, so only that is tested. With 0 the chip should return nothing,
  // and data in the answer counts as a failed check.
  if (static_cast<uint8_t>(r) == 0) {
    if (!a.empty()) return kChipKeyCheck;
    *outLength = 0;
    return kChipOk;
  }
  return Out(a, out, outLength);
}

int ChipChannel::upKey(int id, uint8_t* out, int* outLength) {
  std::vector<uint8_t> a;
  if (int rc = patternC(kChipUpKey, ChipData().byte(id).bytes(), &a)) return rc;
  return Out(a, out, outLength);
}

int ChipChannel::deleteKey(int id) {
  std::vector<uint8_t> a;
  return patternC(kChipDeleteKey, ChipData().byte(id).bytes(), &a);
}

int ChipChannel::checkKey() {
  std::vector<uint8_t> a;
  if (int rc = patternA(kChipCheckKey, {}, &a)) return rc;
  // On success the result is the chip's first answer byte, 0 to 255, and not one of the channel's
  // codes.
  return a.empty() ? static_cast<int>(kChipBadAnswer) : static_cast<int>(a[0]);
}

int ChipChannel::downKey(int a, int b, int c, int e, const uint8_t* key, size_t d) {
  std::vector<uint8_t> kept(key, key + d);
  // Unless c is 0xFF the key arrives encrypted. It is decrypted only to have the plain key for the
  // comparison below; the chip is still sent the bytes as given.
  if (static_cast<uint8_t>(c) != 0xFF) {
    std::vector<uint8_t> t(kChipMaxData);
    int n = 0;
    if (cipher(kChipDecrypt, c, a, key, d, t.data(), &n) != kChipOk) return kChipKeyCheck;
    kept.assign(t.begin(), t.begin() + n);
  }
  std::vector<uint8_t> ans;
  const auto req = ChipData().byte(a).byte(b).byte(c).byte(e).block(key, d).bytes();
  if (int rc = patternC(kChipDownKey, req, &ans)) return rc;
  // With e at 0 no check value is expected, so an answer with data is an error. Values other than
  // 0, 1 and 2 accept the answer without looking at it.
  if (e == 0) return ans.empty() ? kChipOk : kChipKeyCheck;
  if (e != 1 && e != 2) return kChipOk;
  if (ans.size() < 4 || Le32(ans.data()) != ans.size() - 4) return kChipKeyCheck;
  const std::vector<uint8_t> check(ans.begin() + 4, ans.end());
  const std::vector<uint8_t> zeros(16, 0);
  // The check value is recomputed by encrypting the plain key for e == 1, or 16 zero bytes for e
  // == 2. This must follow the download, since it passes b where the decryption passed c and so
  // relies on what the chip now holds there.
  const std::vector<uint8_t>& plain = e == 1 ? kept : zeros;
  std::vector<uint8_t> enc(kChipMaxData);
  int n = 0;
  if (cipher(kChipEncrypt, b, a, plain.data(), plain.size(), enc.data(), &n) != kChipOk) return kChipKeyCheck;
  enc.resize(static_cast<size_t>(n));
  return enc == check ? kChipOk : kChipKeyCheck;
}

int ChipChannel::genSm2(int id) {
  std::vector<uint8_t> a;
  return patternA(kChipGenSm2, ChipData().byte(id).bytes(), &a);
}

int ChipChannel::sm2(uint8_t cmd, int id, const std::vector<const uint8_t*>& blocks, const std::vector<size_t>& lengths,
                     uint8_t* out, int* outLength) {
  ChipData d;
  d.byte(id);
  // blocks and lengths run in parallel and need equal sizes. Each block gets its own length
  // prefix, which keeps neighbours apart.
  for (size_t i = 0; i < blocks.size(); ++i) d.block(blocks[i], lengths[i]);
  std::vector<uint8_t> a;
  if (int rc = patternE(cmd, d.bytes(), &a, kChipLargeArea)) return rc;
  // If either output pointer is null the answer is dropped and only success is reported.
  if (out && outLength) return Out(a, out, outLength);
  return kChipOk;
}

// ---- firmware ----

int ChipChannel::updateFirmware(const uint8_t* image, size_t length, ProgressCallback progress) {
  // Too short to hold the signature: refused before it is read.
  if (length < sizeof kFirmwareSignature) return kChipShortFirmware;
  if (std::memcmp(image, kFirmwareSignature, sizeof kFirmwareSignature) != 0) return kChipFailed;
  if (length < kFirmwareBlock) return kChipShortFirmware;
  const std::vector<FirmwareBlock> blocks = FirmwareBlocks(length);
  const int total = static_cast<int>(blocks.size());
  std::vector<uint8_t> piece;
  for (int i = 0; i < total; ++i) {
    // Called before the block is sent, so three blocks report 0, 1 and 2 of 3, never 3 of 3; the
    // return value tells that the update went through.
    if (progress) progress(total, i);
    const FirmwareBlock& b = blocks[static_cast<size_t>(i)];
    piece = FirmwareBlockHeader(static_cast<uint16_t>(i + 1));
    // The resize fills with zeros, which stand for the part of the block that lies beyond the
    // image.
    piece.resize(kFirmwareHeader + b.sent, 0);
    if (b.bytes) std::memcpy(piece.data() + kFirmwareHeader, image + b.offset, b.bytes);
    if (hid_.sendPackets(kHidFirmwareBlock, piece.data(), piece.size()) != 0) return kChipReadFailed;
    uint8_t report[4096];
    const uint8_t* d = nullptr;
    size_t dn = 0;
    // The next block waits for this one's confirmation, and a refusal stops the update at once.
    if (int rc = reply(report, &d, &dn)) return rc;
  }
  return kChipOk;
}

int ChipChannel::firmwareDone() {
  int rc = hid_.sendFrame(kHidFirmwareDone, nullptr, 0);
  // -10 reaches the caller unchanged, while other send errors are folded into kChipSendFailed.
  if (rc == -10) return rc;
  return rc == 0 ? kChipOk : kChipSendFailed;
}

int ChipChannel::downloadRsaKey(const uint8_t* key, size_t n) { return hid_.downloadRsaKey(key, n); }

// ---- NR variant ----

int ChipChannel::nrAnswer(uint8_t* out, int* outLength) {
  const int per = hid_.rin() - 1;
  std::vector<uint8_t> all;
  uint8_t report[4096];
  const uint8_t* d = nullptr;
  size_t dn = 0;
  if (per == 512) {
    if (int rc = reply(report, &d, &dn)) return rc;
    // A first reply of exactly 64 data bytes is followed by the answer in
    // eight replies, as on 65-byte reports; any other is the answer itself.
    if (dn != 64) {
      if (dn >= 2) all.assign(d + 2, d + dn);
      return Out(all, out, outLength);
    }
  } else if (per != 64) {
    return Out(all, out, outLength);
  }
  for (int i = 0; i < 8; ++i) {
    if (int rc = reply(report, &d, &dn)) return rc;
    // The first two data bytes of each reply are not part of the template and are left out.
    if (dn >= 2) all.insert(all.end(), d + 2, d + dn);
  }
  all.resize(std::min(all.size(), kNrTemplateArea));
  return Out(all, out, outLength);
}

namespace {
// Polls detect finger until it reports `present` or the time is up: 0, -3, or
// the poll's own code.
int WaitFinger(HidChannel& hid, bool present, int timeOut, PromptCallback prompt, const char* text) {
  // The deadline is tested after a poll, so a zero or negative timeOut still gives one try.
  const int64_t end = qv::dev::SteadyMs() + std::max(timeOut, 0);
  for (;;) {
    if (prompt) prompt(text);
    uint8_t r = 1;
    int rc = hid.detectFinger(&r);
    if (rc != 0) return rc;
    // r is 0 while a finger is present, so waiting for a lift (present false) ends at the first
    // non-zero r.
    if ((r == 0) == present) return kChipOk;
    if (qv::dev::SteadyMs() >= end) return kChipNoFinger;
    qv::dev::SleepMs(20);
  }
}
}  // namespace

int ChipChannel::nrExtract(uint8_t cmd, uint8_t* out, int* outLength) {
  if (int rc = WaitFinger(hid_, true, 5000, nullptr, nullptr)) return rc;
  if (int rc = hid_.sendFrame(cmd, nullptr, 0)) return rc;
  return nrAnswer(out, outLength);
}

int ChipChannel::nrTemplate(int timeOut, int v, uint8_t* out, int* outLength, PromptCallback prompt) {
  // Three separate presses are taken, under the numbers 0 to 2. Waiting for the lift after each
  // one keeps a resting finger from counting twice. timeOut applies to each of the six waits, not
  // to the whole enrolment.
  for (int r = 0; r < 3; ++r) {
    if (int rc = WaitFinger(hid_, true, timeOut, prompt, kPressFinger)) return rc;
    if (int rc = hid_.generateTemplateAt(11, r)) return rc;
    if (int rc = WaitFinger(hid_, false, timeOut, prompt, kLiftFinger)) return rc;
  }
  uint8_t b = static_cast<uint8_t>(v);
  if (int rc = hid_.sendFrame(kHidNrTemplate, &b, 1)) return rc;
  return nrAnswer(out, outLength);
}

int ChipChannel::nrEncrypt(const uint8_t* in, size_t n, uint8_t* out, int* outLength) {
  if (n > kNrInput) return kChipTooLong;
  if (int rc = hid_.sendIndexedPackets(kHidNrRsaEncrypt, in, n)) return rc;
  std::vector<uint8_t> all;
  size_t total = 0;
  // Each piece brings at least one byte until the total is reached.
  for (size_t replies = 0; replies <= kNrArea; ++replies) {
    uint8_t report[4096];
    const uint8_t* d = nullptr;
    size_t dn = 0;
    if (int rc = reply(report, &d, &dn)) return rc;
    if (dn < 3) return kChipReadFailed;
    // A reply starts with the total length, low byte first, and a third byte that is skipped; data
    // begins at index 3. A total of 300 arrives as 0x2C, 0x01.
    total = Le16(d);
    // Both limits are tested before the append, so neither an oversized total nor surplus data
    // gets into the answer.
    if (total > kNrArea || all.size() + dn - 3 > total) return kChipReadFailed;
    all.insert(all.end(), d + 3, d + dn);
    if (all.size() == total) return Out(all, out, outLength);
  }
  return kChipReadFailed;
}

}  // namespace dactyr
