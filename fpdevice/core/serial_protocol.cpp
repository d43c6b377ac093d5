/*
 * Talks to a reader over a serial port: commands go out as checksummed frames of character pairs,
 * and answers come back in that form or, for images, as raw bytes. The plain commands go through
 * command(), which sends, waits for input, reads the answer and returns a transport code or the
 * reader's status byte, so kSerOk means that both went well. Image uploads read the port through
 * gather() instead and finish with connect() while the port is open. Calls share the port p_, so
 * one exchange must end before the next begins.
 */
#include "serial_protocol.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "byte_order.h"
#include "imageproc.h"
#include "platform/device.h"

namespace dactyr {

namespace {


bool IsByte(int v) { return v >= 0 && v <= 255; }

}  // namespace

// ---- pure parts ----

std::vector<uint8_t> BuildSerialFrame(uint8_t command, const uint8_t* data, size_t n) {
  // Two length bytes, the command, three zeros, the data and the XOR byte make n + 7. The length
  // counts from the command to the end of the data: two data bytes give length 6, a frame of 9
  // bytes and a line of 20 characters.
  std::vector<uint8_t> frame(n + 7, 0);
  PutBe16(frame.data(), static_cast<uint16_t>(n + 4));
  frame[2] = command;
  if (n) std::memcpy(frame.data() + 6, data, n);
  frame[n + 6] = XorOf(frame.data(), n + 6);
  std::vector<uint8_t> line;
  line.reserve(2 * frame.size() + 2);
  line.push_back(kStx);
  for (uint8_t b : frame) {
    // Each nibble becomes 0x30 plus its value, not a hexadecimal letter: 0xAF goes out as 0x3A
    // 0x3F.
    line.push_back(static_cast<uint8_t>((b >> 4) + 0x30));
    line.push_back(static_cast<uint8_t>((b & 0x0F) + 0x30));
  }
  line.push_back(kEtx);
  return line;
}

// The input must hold 2 * n characters; n counts the bytes that come out.
void DecodeChars(const uint8_t* chars, size_t n, uint8_t* out) {
  for (size_t i = 0; i < n; ++i) out[i] = DecodeCharPair(chars[2 * i], chars[2 * i + 1]);
}

uint8_t XorOf(const uint8_t* p, size_t n) {
  uint8_t x = 0;
  for (size_t i = 0; i < n; ++i) x ^= p[i];
  return x;
}

// The caller must supply length bytes of body. At least two are required because the status and
// second byte are read without a further check; out stays untouched on an error.
int CheckAnswer(uint16_t length, const uint8_t* body, uint8_t xorByte, SerialAnswer* out) {
  if (length < 2 || length > kSerMaxAnswerBytes) return kSerBadLength;
  uint8_t lb[2];
  PutBe16(lb, length);
  // The checksum covers the two length bytes as well as the body, so they are put back into wire
  // order here.
  if ((XorOf(lb, 2) ^ XorOf(body, length)) != xorByte) return kSerBadXor;
  if (out) {
    out->status = body[0];
    out->second = body[1];
    out->data.assign(body + 2, body + length);
  }
  return kSerOk;
}

// The high nibble is the first pixel and each value stays in the upper four bits: 0xA7 becomes
// 0xA0 and 0x70. The output needs twice kSerPackedRaw bytes.
void UnpackNibbles(const uint8_t* packed, uint8_t* out) {
  for (size_t i = 0; i < kSerPackedRaw; ++i) {
    out[2 * i] = static_cast<uint8_t>(packed[i] & 0xF0);
    out[2 * i + 1] = static_cast<uint8_t>((packed[i] & 0x0F) << 4);
  }
}

int SerialBeepTimeout(int count, int length) {
  // Computed in 64 bits so that large arguments cannot overflow before the clamp. Count 2 and
  // length 100 give 2 * 2 * 2100 + 2000 = 10400 ms.
  int64_t t = 2 * static_cast<int64_t>(count) * (static_cast<int64_t>(length) + 2000) + 2000;
  return static_cast<int>(std::clamp<int64_t>(t, 0, INT_MAX));
}

// ---- sending and reading ----

int SerialChannel::sendCommand(uint8_t command, const uint8_t* data, size_t n) {
  // This check also covers the steps after it: command() and the uploads use p_ without testing it
  // once a send has succeeded.
  if (!p_ || !p_->isOpen()) return kSerFailed;
  return p_->writeFrame(command, data, static_cast<int>(n)) == 0 ? kSerOk : kSerFailed;
}

// Reads start byte, length, body, XOR byte and end byte in that order, then leaves the checksum to
// CheckAnswer. Expects a port that sendCommand has already found open.
int SerialChannel::readAnswer(SerialAnswer* answer) {
  auto read = [&](uint8_t* out, int n) {
    int got = 0;
    // A failed read and one that ends with too few bytes get different codes.
    if (p_->readBlocking(n, out, &got) != 0) return kSerFailed;
    return got < n ? kSerShortRead : kSerOk;
  };
  uint8_t b = 0;
  if (int rc = read(&b, 1)) return rc;
  if (b != kStx) return kSerNoStart;
  uint8_t lc[4], lb[2];
  if (int rc = read(lc, 4)) return rc;
  DecodeChars(lc, 2, lb);
  const uint16_t length = Be16(lb);
  // Anything past the reader's 8192 characters is refused before it is read.
  if (length < 2 || length > kSerMaxAnswerBytes) return kSerBadLength;
  // The length counts decoded bytes, so twice as many characters follow.
  std::vector<uint8_t> chars(2 * static_cast<size_t>(length)), body(length);
  if (int rc = read(chars.data(), static_cast<int>(chars.size()))) return rc;
  DecodeChars(chars.data(), length, body.data());
  uint8_t xc[2];
  if (int rc = read(xc, 2)) return rc;
  if (int rc = read(&b, 1)) return rc;
  if (b != kEtx) return kSerNoEnd;
  return CheckAnswer(length, body.data(), DecodeCharPair(xc[0], xc[1]), answer);
}

// Sends one command and waits up to timeOut for its answer. The answer is handed over even when
// the reader reports a non-zero status, so callers test the return value before using the data.
int SerialChannel::command(uint8_t cmd, const uint8_t* data, size_t n, int timeOut, SerialAnswer* answer) {
  if (int rc = sendCommand(cmd, data, n)) return rc;
  int w = p_->waitForInput(timeOut);
  if (w == 1) return kSerNoAnswer;
  if (w != 0) return kSerFailed;
  SerialAnswer a;
  if (int rc = readAnswer(&a)) return rc;
  const int status = a.status;
  if (answer) *answer = std::move(a);
  return status;
}

// Sends up to four numbers as 16-bit little-endian words, unlike the big-endian frame length: 1
// and 300 become 01 00 2C 01. The clamp keeps them within the eight bytes of d.
int SerialChannel::values(uint8_t cmd, const int* v, int count, int timeOut, SerialAnswer* answer) {
  uint8_t d[8];
  count = std::clamp(count, 0, 4);
  for (int i = 0; i < count; ++i) PutLe16(d + 2 * i, v[i]);
  return command(cmd, d, static_cast<size_t>(2 * count), timeOut, answer);
}

int SerialChannel::readText(uint8_t cmd, char* text, size_t capacity) {
  SerialAnswer a;
  int rc = command(cmd, nullptr, 0, 1000, &a);
  if (rc == kSerOk && text && capacity > 0) {
    // The text may come without a terminator, so the search stops at the end of the data; the copy
    // is then cut to leave room for the zero.
    size_t n = strnlen(reinterpret_cast<const char*>(a.data.data()), a.data.size());
    n = std::min(n, capacity - 1);
    if (n) std::memcpy(text, a.data.data(), n);
    text[n] = 0;
  }
  return rc;
}

// ---- the command set ----

int SerialChannel::connect() { return command(kSerConnect, nullptr, 0, 1000); }
int SerialChannel::readVersion(char* text, size_t capacity) { return readText(kSerVersion, text, capacity); }
int SerialChannel::readSerialNumber(char* text, size_t capacity) { return readText(kSerReadSn, text, capacity); }

int SerialChannel::writeSerialNumber(const uint8_t* data, size_t n) {
  std::vector<uint8_t> d(data, data + n);
  // The terminating zero is sent as part of the number.
  d.push_back(0);
  return command(kSerWriteSn, d.data(), d.size(), 1000);
}

int SerialChannel::setMatchLevel(int level) {
  // A level outside 1 to 5 is replaced by 3 rather than refused.
  uint8_t d = static_cast<uint8_t>(level >= 1 && level <= 5 ? level : 3);
  return command(kSerMatchLevel, &d, 1, 1000);
}

int SerialChannel::readCheckFlag(int* flag) {
  SerialAnswer a;
  int rc = command(kSerCheckFlag, nullptr, 0, 1000, &a);
  if (rc == kSerOk && flag && !a.data.empty()) *flag = a.data[0];
  return rc;
}

int SerialChannel::sensorCheck() { return command(kSerSensorCheck, nullptr, 0, 30000); }

int SerialChannel::setBaudCode(int code) {
  // The reader's codes start one higher than the caller's: 0 is sent as 1. The rate of the local
  // port is not changed here.
  uint8_t d = static_cast<uint8_t>(code + 1);
  return command(kSerBaudCode, &d, 1, 1000);
}

int SerialChannel::readImageArea(int* area) {
  SerialAnswer a;
  int rc = command(kSerImageArea, nullptr, 0, 1000, &a);
  // The cast keeps the sign: 0xFFFF is reported as -1. An answer of another size leaves the
  // caller's value as it was.
  if (rc == kSerOk && area && a.data.size() == 2) *area = static_cast<int16_t>(Le16(a.data.data()));
  return rc;
}

int SerialChannel::generateTemplate(int a, int b) {
  int v[] = {a, b};
  return values(kSerGenTz, v, 2, 5000);
}

// On entry length is the buffer's capacity, on success the template's size. A null buffer or one
// too small gets no data but still learns the size, so callers compare the two.
int SerialChannel::uploadTemplate(int a, int b, uint8_t* buffer, size_t* length) {
  int v[] = {a, b};
  SerialAnswer ans;
  int rc = values(kSerUpTz, v, 2, 1000, &ans);
  if (rc != kSerOk) return rc;
  if (buffer && !ans.data.empty() && ans.data.size() <= *length)
    std::memcpy(buffer, ans.data.data(), ans.data.size());
  *length = ans.data.size();
  return rc;
}

int SerialChannel::downloadTemplate(int a, int b, const uint8_t* data, size_t n) {
  // The two numbers take the first four bytes and the template follows; values() has no room for
  // such a payload.
  std::vector<uint8_t> d(4 + n);
  PutLe16(d.data(), a);
  PutLe16(d.data() + 2, b);
  if (n) std::memcpy(d.data() + 4, data, n);
  return command(kSerDownTz, d.data(), d.size(), 1000);
}

int SerialChannel::match(int a, int b, int c, int d, int* result) {
  int v[] = {a, b, c, d};
  SerialAnswer ans;
  int rc = values(kSerMatch, v, 4, 1000, &ans);
  if (rc == kSerOk && result && ans.data.size() == 1) *result = ans.data[0];
  return rc;
}

int SerialChannel::search(int a, int b, int c, uint16_t* result) {
  int v[] = {a, b, c};
  SerialAnswer ans;
  int rc = values(kSerSearch, v, 3, 10000, &ans);
  if (rc == kSerOk && result && ans.data.size() == 2) *result = Le16(ans.data.data());
  return rc;
}

int SerialChannel::deleteTemplates(int a, int b) {
  int v[] = {a, b};
  return values(kSerDeleteTz, v, 2, 1000);
}

int SerialChannel::clearTemplates() { return command(kSerClearTz, nullptr, 0, 30000); }

int SerialChannel::templateCapacity(uint16_t* capacity) {
  SerialAnswer ans;
  int rc = command(kSerCapacity, nullptr, 0, 1000, &ans);
  if (rc == kSerOk && capacity && ans.data.size() == 2) *capacity = Le16(ans.data.data());
  return rc;
}

int SerialChannel::playVoice(int a, int b) {
  if (!IsByte(a) || !IsByte(b)) return kSerFailed;
  uint8_t d[2] = {static_cast<uint8_t>(a), static_cast<uint8_t>(b)};
  return command(kSerVoice, d, 2, 5000);
}

int SerialChannel::beep(int count, int length) {
  if (!IsByte(count) || !IsByte(length)) return kSerFailed;
  uint8_t d[2] = {static_cast<uint8_t>(count), static_cast<uint8_t>(length)};
  // The wait grows with the request: 255 and 255 allow 1152050 ms.
  return command(kSerBeep, d, 2, SerialBeepTimeout(count, length));
}

int SerialChannel::generateTemplateAt(int a, int b) {
  int v[] = {a, b};
  return values(kSerGenAddressTz, v, 2, 5000);
}

int SerialChannel::matchScore(int a, int b, int c, int d, int* score) {
  int v[] = {a, b, c, d};
  SerialAnswer ans;
  int rc = values(kSerMatchScore, v, 4, 1000, &ans);
  if (rc == kSerOk && score && ans.data.size() == 1) *score = ans.data[0];
  return rc;
}

int SerialChannel::clearAging() { return command(kSerClearAging, nullptr, 0, 1000); }

int SerialChannel::readAging(int* count) {
  SerialAnswer ans;
  int rc = command(kSerReadAging, nullptr, 0, 1000, &ans);
  if (rc == kSerOk && count && ans.data.size() == 4)
    *count = static_cast<int>(static_cast<uint32_t>(Le16(ans.data.data())) |
                              (static_cast<uint32_t>(Le16(ans.data.data() + 2)) << 16));
  return rc;
}

int SerialChannel::resetOptic() { return command(kSerOpticReset, nullptr, 0, 1000); }

// Sends the parameters in four commands and stops at the first failure; the steps before it are
// not taken back.
int SerialChannel::setOptic(const OpticParams& p) {
  uint8_t w1[2], w2[2], w3[8], w56[4];
  PutBe16(w1, p.first);
  PutBe16(w2, p.second);
  // Parameter three travels as eight bytes: its big-endian word at 0, raw6 at 2, raw8 at 4, raw9
  // at 5 and raw11 at 7. getOptic takes them apart at the same offsets.
  PutBe16(w3, p.third);
  std::memcpy(w3 + 2, p.raw6, 2);
  w3[4] = p.raw8;
  std::memcpy(w3 + 5, p.raw9, 2);
  w3[7] = p.raw11;
  PutBe16(w56, p.fifth);
  PutBe16(w56 + 2, p.sixth);
  // The fourth parameter has no serial command.
  const struct {
    uint8_t cmd;
    const uint8_t* data;
    size_t n;
  } steps[] = {{kSerOpticWrite1, w1, 2}, {kSerOpticWrite2, w2, 2}, {kSerOpticWrite3, w3, 8}, {kSerOpticWrite56, w56, 4}};
  for (const auto& s : steps)
    if (int rc = command(s.cmd, s.data, s.n, 1000)) return rc;
  return kSerOk;
}

// Reads the groups that setOptic writes. A failed step marks its own words with 0xFFFF and ends
// the call, so earlier fields hold fresh values and later ones keep what they had.
int SerialChannel::getOptic(OpticParams* p) {
  SerialAnswer a;
  uint8_t r[8];
  auto step = [&](uint8_t cmd) {
    // Cleared before each step, so a short answer yields zeros and not bytes left from the step
    // before.
    std::memset(r, 0, sizeof r);
    int rc = command(cmd, nullptr, 0, 1000, &a);
    if (rc == kSerOk && !a.data.empty()) std::memcpy(r, a.data.data(), std::min(a.data.size(), sizeof r));
    return rc;
  };
  if (int rc = step(kSerOpticRead1)) return p->first = 0xFFFF, rc;
  p->first = Be16(r);
  if (int rc = step(kSerOpticRead2)) return p->second = 0xFFFF, rc;
  p->second = Be16(r);
  if (int rc = step(kSerOpticRead3)) return p->third = 0xFFFF, rc;
  p->third = Be16(r);
  std::memcpy(p->raw6, r + 2, 2);
  p->raw8 = r[4];
  std::memcpy(p->raw9, r + 5, 2);
  p->raw11 = r[7];
  if (int rc = step(kSerOpticRead56)) return p->fifth = 0xFFFF, p->sixth = 0xFFFF, rc;
  p->fifth = Be16(r);
  p->sixth = Be16(r + 2);
  return kSerOk;
}

int SerialChannel::adjustTarget(uint16_t* v1, uint16_t* v2) {
  SerialAnswer a;
  int rc = command(kSerAdjustTarget, nullptr, 0, 20000, &a);
  if (rc == kSerOk && a.data.size() >= 4) {
    if (v1) *v1 = Be16(a.data.data());
    if (v2) *v2 = Be16(a.data.data() + 2);
  }
  return rc;
}

// ---- images ----

int SerialChannel::gather(uint8_t* out, size_t n) {
  size_t got = 0;
  while (got < n) {
    if (!p_->isOpen()) return kSerFailed;
    long r = p_->port().read(out + got, n - got, 300, 300);
    if (r <= 0) return kSerFailed;  // 300 ms without input
    got += static_cast<size_t>(r);
  }
  return kSerOk;
}

// Reads one half, sent as raw bytes and not character pairs, and stores its pixels at offset at.
// Counted tells the caller where the next half begins.
int SerialChannel::readHalf(uint8_t* image, size_t at, size_t* counted, uint8_t sensor[4]) {
  uint8_t head[3];
  if (int rc = gather(head, 1)) return rc;
  if (head[0] != kStx) return kSerNoStart;
  if (int rc = gather(head + 1, 2)) return rc;
  const uint16_t length = Be16(head + 1);
  if (length < 2) return kSerBadLength;
  // Two halves of more than 46080 pixels would overrun the finger image.
  if (length > kSerFullHalf) return kSerBadLength;
  // The length covers two leading bytes and the pixels; two more bytes follow and are read too, so
  // that the next half begins at its start byte.
  std::vector<uint8_t> body(static_cast<size_t>(length) + 2);
  if (int rc = gather(body.data(), body.size())) return rc;
  // The two leading bytes are no pixels: a length of 1002 gives 1000 pixels, and the second half
  // then starts at 1000.
  const size_t pixels = std::min<size_t>(length - 2u, kSerHalfPixels);
  std::memcpy(image + at, body.data() + 2, pixels);
  // Only a half of full length carries the four sensor bytes behind its pixels; otherwise sensor
  // keeps its earlier content.
  if (length == kSerFullHalf) std::memcpy(sensor, body.data() + 2 + kSerHalfPixels, 4);
  *counted = pixels;
  return kSerOk;
}

int SerialChannel::uploadHalves(uint8_t firstCommand, uint8_t* image, SerialImage* info) {
  if (int rc = sendCommand(firstCommand, nullptr, 0)) return rc;
  // The first command leaves at the old rate; changing the rate while characters are still going
  // out would garble them.
  qv::dev::SleepMs(50);
  p_->port().setBaud(kSerImageBaud);  // the reader sends the image at 115200; the port stays there
  // Both halves are collected here first, so a failure leaves the caller's image untouched, and
  // pixels a short half does not supply are zero.
  std::vector<uint8_t> work(kFingerImageSize, 0);
  uint8_t sensor[4] = {};
  size_t at = 0;
  for (uint8_t cmd : {firstCommand, static_cast<uint8_t>(firstCommand + 1)}) {
    // The first command went out before the rate change; only the second is sent inside the loop.
    if (cmd != firstCommand)
      if (int rc = sendCommand(cmd, nullptr, 0)) return rc;
    int w = p_->waitForInput(30000);
    if (w == 1) return kSerNoAnswer;
    if (w != 0) return kSerFailed;
    size_t counted = 0;
    if (int rc = readHalf(work.data(), at, &counted, sensor)) return rc;
    at += counted;
  }
  if (!image) return kSerBadLength;
  std::memcpy(image, work.data(), work.size());
  info->width = kImageW;
  info->height = kImageH;
  info->size = static_cast<int>(kFingerImageSize);
  std::memcpy(info->sensor, sensor, 4);
  return kSerOk;
}

int SerialChannel::uploadImage(uint8_t firstCommand, uint8_t* image, SerialImage* info) {
  int rc = uploadHalves(firstCommand, image, info);
  if (p_ && p_->isOpen()) connect();  // closes every upload; its result is not used
  return rc;
}

// Handles two forms of answer: a plain one whose length fits 16 bits, and an extended one, marked
// by length 0xFFFF, that gives its dimensions instead. A non-zero status from the reader is
// returned as it is.
int SerialChannel::rawImage(uint8_t* image, SerialImage* info) {
  if (int rc = sendCommand(kSerRawImage, nullptr, 0)) return rc;
  int w = p_->waitForInput(30000);
  if (w == 1) return kSerNoAnswer;
  if (w != 0) return kSerFailed;
  uint8_t head[3];
  if (int rc = gather(head, 1)) return rc;
  if (head[0] != kStx) return kSerNoStart;
  if (int rc = gather(head + 1, 2)) return rc;
  const uint16_t length = Be16(head + 1);
  if (length < 2) return kSerBadLength;
  std::vector<uint8_t> work;
  size_t dataAt = 0, dataLen = 0;
  if (length != 0xFFFF) {
    work.resize(static_cast<size_t>(length) + 2);
    if (int rc = gather(work.data(), work.size())) return rc;
    if ((XorOf(head + 1, 2) ^ XorOf(work.data(), length)) != work[length]) return kSerBadXor;
    if (work[length + 1] != kEtx) return kSerRawNoEnd;
    if (work[0] != 0) return work[0];
    // The pixels start behind the status and second byte, which the length includes.
    dataAt = 2;
    dataLen = length - 2u;
  } else {
    // Status and second byte come first, then two big-endian dimensions. The status is tested
    // before the rest is read, as a refusal may bring nothing more.
    uint8_t sb[6];
    int got = 0;
    if (p_->readBlocking(2, sb, &got) != 0 || got != 2) return kSerExtendedReadFailed;
    if (sb[0] != 0) return sb[0];
    if (p_->readBlocking(4, sb + 2, &got) != 0 || got != 4) return kSerExtendedReadFailed;
    // Widened before multiplying, since two 16-bit factors can exceed an int.
    const size_t s = static_cast<size_t>(Be16(sb + 2)) * Be16(sb + 4);
    if (s > kSerLargeRaw) return kSerBadLength;  // beyond the working area
    work.resize(s);
    for (size_t have = 0; have < s;) {
      int r = 0;
      if (p_->readOverlapped(work.data() + have, static_cast<int>(s - have), &r) != 0)
        return kSerExtendedReadFailed;
      if (r <= 0) {
        // Closing it also makes uploadRawImage skip its final connect().
        p_->closePort();  // a read that did not complete in time ends the port too
        return kSerExtendedReadFailed;
      }
      if (static_cast<size_t>(r) > s - have) return kSerTooManyPixels;
      have += static_cast<size_t>(r);
    }
    uint8_t tail[2];
    if (p_->readBlocking(1, tail, &got) != 0) return kSerFailed;
    if (got != 1) return kSerShortRead;
    if (p_->readBlocking(1, tail + 1, &got) != 0) return kSerFailed;
    if (got != 1) return kSerShortRead;
    if (tail[1] != kEtx) return kSerNoEndExtended;
    // The XOR takes in the six header bytes and the pixels, but not the 0xFFFF marker.
    if ((XorOf(sb, 6) ^ XorOf(work.data(), s)) != tail[0]) return kSerBadXor;
    dataLen = s;
  }
  if (!image) return kSerBadLength;
  const uint8_t* data = work.data() + dataAt;
  // A full-size image is handed out unchanged, so the caller's buffer must hold kSerLargeRaw
  // bytes; anything else is taken as packed nibbles.
  if (dataLen == kSerLargeRaw) {
    std::memcpy(image, data, dataLen);
    *info = {1600, 1200, static_cast<int>(kSerLargeRaw), {}};
    return kSerOk;
  }
  // Fewer bytes than the packed image holds would leave pixels undefined.
  if (dataLen < kSerPackedRaw) return kSerBadLength;
  UnpackNibbles(data, image);
  // Doubles the unpacked pixels in place, so image needs room for 4 * kSerialW * kSerialH bytes.
  Upscale2x(image);
  *info = {2 * kSerialW, 2 * kSerialH, 4 * kSerialW * kSerialH, {}};
  return kSerOk;
}

int SerialChannel::uploadRawImage(uint8_t* image, SerialImage* info) {
  int rc = rawImage(image, info);
  // Runs after a failed upload as well, and the upload's own result is what the caller gets.
  if (p_ && p_->isOpen()) connect();
  return rc;
}

}  // namespace dactyr
