/*
 * Turns reader commands into checksummed frames, writes them as single reports and takes the
 * replies apart. Short commands go through exchange, which pairs sendFrame with receiveReply; the
 * methods of the command set mostly add a command byte, a packed argument and a time-out. Images,
 * templates and long data start with a command or go straight to packets, then run loops of their
 * own over raw reports. Nothing ties a reply to its command except order, so a report left unread
 * would be taken for the next command's answer: transfers must not interleave, and drainInput
 * clears what is queued. Results are 0 or a negative code.
 */
#include "hid_protocol.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <vector>

#include "byte_order.h"
#include "platform/device.h"

namespace dactyr {

namespace {

constexpr uint8_t kRequestHead = 0x88;
constexpr uint8_t kReplyHead = 0xAA;
constexpr uint8_t kTemplatePacket = 0x53;
// Takes the place of the running packet number in the final packet, so the receiver learns the end
// from the packet itself and needs no total beforehand.
constexpr uint16_t kLastPacket = 0xFFFF;
// Stack room for one frame or one report. readData is not told this size, so report lengths must
// stay within it.
constexpr size_t kFrameBuffer = 4096;
// A template longer than the caller's room (like user information too long to send).
constexpr int kTemplateTooLong = -1;


// Copies a text answer, cut to the caller's capacity and terminated.
void CopyText(char* text, size_t capacity, const uint8_t* data, size_t n) {
  if (!text || capacity == 0) return;
  // One byte is kept for the terminator: ten bytes into a capacity of 8 copy 7 and put the zero at
  // text[7]. Capacity 0 has to be turned away first, since capacity - 1 would wrap.
  size_t k = std::min(n, capacity - 1);
  std::memcpy(text, data, k);
  text[k] = 0;
}

}  // namespace

uint16_t FrameSum(const uint8_t* p, size_t n) {
  // The 32-bit sum may run past 16 bits; the cast keeps the low half, which is the modulo the
  // frame carries.
  uint32_t s = 0;
  for (size_t i = 0; i < n; ++i) s += p[i];
  return static_cast<uint16_t>(s);
}

// The report lengths used here are one more than the payload a report carries, hence the "- 1" in
// the size calculations. A handle that is not HID falls back to the transport's length, so callers
// that must refuse it test AsHid themselves.
int HidChannel::rin() const {
  HidHandle* h = CHidBase::AsHid(h_);
  return h ? h->input : t_.inputReportLength.load();
}

int HidChannel::rout() const {
  HidHandle* h = CHidBase::AsHid(h_);
  return h ? h->output : t_.outputReportLength.load();
}

// ---- frames ----

int HidChannel::sendFrame(uint8_t cmd, const uint8_t* data, size_t n, int writeTimeout) {
  if (!CHidBase::AsHid(h_)) return -10;
  // A frame longer than one report is refused as the transport would refuse it.
  if (n + 8 > static_cast<size_t>(rin() - 1)) return -3;
  // Layout: head, two zero bytes, length, command, data, sum. The length counts the command and
  // data, and the sum runs from the length field to the last data byte. Command 0x08 without data
  // has length 1 and sum 1 + 0 + 8 = 9, giving 88 00 00 01 00 08 09 00, the n + 8 bytes written.
  uint8_t f[kFrameBuffer];
  f[0] = kRequestHead;
  PutLe16(f + 1, 0);
  PutLe16(f + 3, static_cast<uint32_t>(n + 1));
  f[5] = cmd;
  if (n) std::memcpy(f + 6, data, n);
  PutLe16(f + 6 + n, FrameSum(f + 3, n + 3));
  return t_.writeData(h_, f, static_cast<int>(n + 8), writeTimeout);
}

// Reads one report and leaves *data pointing into it, so the caller's report buffer must outlive
// the use of the data and must not be read into again before then. Transport errors pass through
// unchanged; -11 is a wrong head byte and -12 an impossible length. The outputs are set only on
// success.
int HidChannel::receiveReply(uint8_t* report, uint8_t* conf, const uint8_t** data, size_t* dataLen, int timeOut) {
  int got = 0;
  int rc = t_.readData(h_, report, &got, timeOut);
  if (rc != 0) return rc;
  if (report[0] != kReplyHead) return -11;
  int len = Le16(report + 3);
  // The length must name at least the confirmation code and stay inside the
  // report that arrived.
  if (len > rout() - 8 || len < 1 || 5 + len > got) return -12;
  *conf = report[5];
  *data = report + 6;
  *dataLen = static_cast<size_t>(len - 1);
  return 0;
}

// Sends one command and waits for its one reply. The lower layers' codes are folded: -10 is a
// handle that is not HID, -8 a failed send, -9 a missing or malformed reply, -11 a refusal by the
// reader. Only the bytes that arrived are copied to out, so callers zero their buffer first to
// give a short reply defined contents.
int HidChannel::exchange(uint8_t cmd, const uint8_t* data, size_t n, uint8_t* out, int capacity, int timeOut,
                         uint8_t* result09) {
  if (!CHidBase::AsHid(h_)) return -10;
  if (sendFrame(cmd, data, n) != 0) return -8;
  uint8_t report[kFrameBuffer];
  uint8_t conf = 0;
  const uint8_t* d = nullptr;
  size_t dn = 0;
  if (receiveReply(report, &conf, &d, &dn, timeOut) != 0) return -9;
  // For 0x09 the confirmation code is the answer itself: 0 and 1 both count as success and go to
  // result09. For other commands anything but 0 is a refusal.
  if (cmd == 0x09) {
    if (conf > 1) return -11;
    if (result09) *result09 = conf;
  } else if (conf != 0) {
    return -11;
  }
  // The default is the payload of a report less the 8 bytes of framing: 65 gives 56.
  if (capacity < 0) capacity = rin() - 9;
  if (capacity > 0 && out) std::memcpy(out, d, std::min(static_cast<size_t>(capacity), dn));
  return 0;
}

int HidChannel::exchangeValues(uint8_t cmd, const int* values, int count, uint8_t* out, int capacity, int timeOut) {
  uint8_t data[8];  // at most four 16-bit values
  // The clamp keeps the values inside data[8]; each value is cut to its low 16 bits.
  count = std::clamp(count, 0, 4);
  for (int i = 0; i < count && i < 4; ++i) PutLe16(data + 2 * i, static_cast<uint32_t>(values[i]));
  return exchange(cmd, data, static_cast<size_t>(2 * count), out, capacity, timeOut);
}

// ---- images ----

namespace {
bool TakeImageInfo(const uint8_t* d, size_t dn, ImageInfo* info) {
  // The fields read end at byte 14: width at 2, height at 4 and eight sensor bytes from 6. A
  // shorter reply is refused before info is touched.
  if (dn < 14) return false;
  info->width = Le16(d + 2);
  info->height = Le16(d + 4);
  std::memcpy(info->sensor, d + 6, 8);
  return true;
}
}  // namespace

// Picks the transfer by command and gives both paths a valid info. After a failure size is 0, but
// width and height may already hold what the reader announced, so size or the result must be
// tested.
int HidChannel::uploadImage(uint8_t cmd, uint8_t* image, size_t capacity, ImageInfo* info) {
  ImageInfo local;
  if (!info) info = &local;
  int rc = cmd == 0x0F ? uploadNumbered(image, capacity, info) : uploadStream(cmd, image, capacity, info);
  if (rc != 0) info->size = 0;
  return rc;
}

int HidChannel::uploadNumbered(uint8_t* image, size_t capacity, ImageInfo* info) {
  if (sendFrame(0x0F, nullptr, 0) != 0) return -8;
  uint8_t report[kFrameBuffer];
  uint8_t conf = 0;
  const uint8_t* d = nullptr;
  size_t dn = 0;
  if (receiveReply(report, &conf, &d, &dn, 5000) != 0) return -9;
  if (conf != 0) return -18;
  if (!TakeImageInfo(d, dn, info)) return -9;
  const size_t s = static_cast<size_t>(info->width) * static_cast<size_t>(info->height);
  // The announced size is the device's word: never above a finger image, never
  // above what the caller can take.
  if (s == 0 || s > kMaxFingerImage || (image && s > capacity)) return -9;
  // Each report carries a two-byte packet number and p image bytes, and c is the packet count
  // rounded up. With rout() 65, p is 62, so an image of 92160 bytes takes 1487 packets, the last
  // holding 28 image bytes.
  const size_t p = static_cast<size_t>(rout()) - 3;
  const size_t c = (s + p - 1) / p;
  // The extra room lets the last packet be stored whole although it reaches past s; only s bytes
  // go to the caller.
  std::vector<uint8_t> buf(s + static_cast<size_t>(rout()) - 1, 0xFF);
  std::vector<uint16_t> missing;
  const size_t maxReads = 4 * c + 16;  // a device that keeps going back is cut off
  size_t expected = 0, reads = 0;
  // The loop ends only when packet c - 1 has arrived. Gaps before it are repaired below, but if
  // the last packet itself is lost the read times out and the upload fails with -9.
  while (expected < c) {
    if (++reads > maxReads) return -9;
    int got = 0;
    if (t_.readData(h_, report, &got, 3000) != 0 || got < 2) return -9;
    size_t k = Le16(report);
    if (k >= c) return -9;
    size_t at = k * p;
    std::memcpy(buf.data() + at, report + 2, std::min(static_cast<size_t>(got) - 2, buf.size() - at));
    // With expected 3, the arrival of packet 5 notes 3 and 4 as missing and moves expected to 6. A
    // number below expected notes nothing and moves expected back, so the packets after it are
    // awaited again.
    for (size_t j = expected; j < k; ++j) missing.push_back(static_cast<uint16_t>(j));
    expected = k + 1;
  }
  // Resends are requested only after the stream has ended, one at a time, so that each answer read
  // here belongs to the number just sent.
  for (uint16_t k : missing) {
    uint8_t num[2];
    PutLe16(num, k);
    if (sendFrame(0x07, num, 2) != 0) return -8;
    int got = 0;
    int rc = t_.readData(h_, report, &got, 3000);
    if (rc != 0) return rc;
    // A resent packet comes without a reply frame. It must be a full report bearing the requested
    // number; otherwise its bytes would land at the wrong place in the image.
    if (got != rin() - 1 || Le16(report) != k) return -11;
    size_t at = static_cast<size_t>(k) * p;
    std::memcpy(buf.data() + at, report + 2, std::min({p, static_cast<size_t>(got) - 2, buf.size() - at}));
  }
  if (image) std::memcpy(image, buf.data(), s);
  info->size = static_cast<int>(s);
  return 0;
}

// Receives an image as bare reports after the reply with its dimensions. The reports carry no
// numbers, so their order of arrival is their position and nothing can be requested again; a
// report that does not come fails the upload with -9.
int HidChannel::uploadStream(uint8_t cmd, uint8_t* image, size_t capacity, ImageInfo* info) {
  int firstTimeout = 10000, reportTimeout = 1000;
  size_t area = 102400;
  if (cmd == 0x45) firstTimeout = 1000;
  if (cmd == 0xED) firstTimeout = 2000, reportTimeout = 10000, area = 1920000;
  if (sendFrame(cmd, nullptr, 0) != 0) return -8;
  uint8_t report[kFrameBuffer];
  uint8_t conf = 0;
  const uint8_t* d = nullptr;
  size_t dn = 0;
  if (receiveReply(report, &conf, &d, &dn, firstTimeout) != 0) return -9;
  if (cmd == 0xED && conf != 0) return -19;
  if (!TakeImageInfo(d, dn, info)) return -9;
  const size_t s = static_cast<size_t>(info->width) * static_cast<size_t>(info->height);
  // For commands other than 0xED the smaller bound decides: min(102400, 92160) is 92160.
  const size_t limit = cmd == 0xED ? kMaxRawImage : std::min(area, kMaxFingerImage);
  if (s == 0 || s > limit || (image && s > capacity)) return -9;
  const size_t per = static_cast<size_t>(rout()) - 1;
  // One report of slack takes the overshoot of the last read, which may carry more than the image
  // still needs.
  std::vector<uint8_t> buf(s + per);
  size_t off = 0;
  while (off < s) {
    int got = 0;
    if (t_.readData(h_, report, &got, reportTimeout) != 0) return -9;
    size_t k = std::min({per, static_cast<size_t>(got), buf.size() - off});
    std::memcpy(buf.data() + off, report, k);
    off += k;
  }
  if (image) std::memcpy(image, buf.data(), s);
  info->size = static_cast<int>(s);
  return 0;
}

// ---- templates and long data ----

int HidChannel::receiveTemplateData(uint8_t* buffer, size_t* length) {
  const size_t cap = *length;
  size_t total = 0;
  bool full = false;  // a piece did not fit: the template is read to its end and refused
  uint8_t report[kFrameBuffer];
  for (;;) {
    int got = 0;
    if (t_.readData(h_, report, &got, 1000) != 0) return -9;
    if (report[0] != kReplyHead) return -9;
    int len = Le16(report + 3);
    // The length counts the status byte, the two number bytes and m data bytes, so the whole frame
    // is m + 10 bytes. A length of 53 means 50 data bytes, the sum at offset 58 and 60 bytes in
    // all. This must hold before the sum is looked up at 8 + m.
    if (len < 3 || 10 + (len - 3) > got) return -9;
    size_t m = static_cast<size_t>(len - 3);
    if (FrameSum(report + 3, m + 5) != Le16(report + 8 + m)) return -9;
    if (report[5] != 0) return -11;
    if (!full && buffer && total + m <= cap) {
      std::memcpy(buffer + total, report + 8, m);
      total += m;
    } else {
      // Reading goes on without storing, so the remaining packets do not stay queued for the next
      // command. The flag stays set, so a later, smaller piece cannot be appended after a gap.
      full = true;
    }
    if (Le16(report + 6) == kLastPacket) break;
  }
  // A cut template cannot be told from a whole one: nothing is handed on.
  *length = full ? 0 : total;
  return full ? kTemplateTooLong : 0;
}

int HidChannel::sendTemplateData(const uint8_t* data, size_t length) {
  if (!CHidBase::AsHid(h_)) return -10;
  // A frame adds 10 bytes to its data, which makes the largest one exactly rout() - 1 long. With
  // rout() 65 a piece is 54 bytes: a template of 100 goes out as 54 bytes numbered 0 and 46
  // numbered 0xFFFF. An empty template still sends one packet, since the reader needs the end
  // mark.
  const size_t piece = static_cast<size_t>(rout()) - 11;
  const size_t count = length == 0 ? 1 : (length + piece - 1) / piece;
  int rc = 0;
  uint8_t f[kFrameBuffer];
  for (size_t i = 0; i < count; ++i) {
    bool last = i + 1 == count;
    size_t m = last ? length - i * piece : piece;
    f[0] = kRequestHead;
    PutLe16(f + 1, 0);
    PutLe16(f + 3, static_cast<uint32_t>(m + 3));
    f[5] = kTemplatePacket;
    PutLe16(f + 6, last ? kLastPacket : static_cast<uint32_t>(i));
    if (m) std::memcpy(f + 8, data + i * piece, m);
    PutLe16(f + 8 + m, FrameSum(f + 3, m + 5));
    rc = t_.writeData(h_, f, static_cast<int>(m + 10), 200);
    if (rc != 0) return rc;
    qv::dev::SleepMs(10);
  }
  uint8_t report[kFrameBuffer];
  int got = 0;
  t_.readData(h_, report, &got, 1000);  // the device's closing packet is not evaluated
  return rc;
}

// Same split as sendTemplateData, but each piece is the data of an ordinary command frame and no
// reply is read in between. The caller collects the closing answer with finalReply.
int HidChannel::sendPackets(uint8_t cmd, const uint8_t* data, size_t length) {
  const size_t piece = static_cast<size_t>(rout()) - 11;
  const size_t count = length == 0 ? 1 : (length + piece - 1) / piece;
  uint8_t d[kFrameBuffer];
  for (size_t i = 0; i < count; ++i) {
    bool last = i + 1 == count;
    size_t m = last ? length - i * piece : piece;
    PutLe16(d, last ? kLastPacket : static_cast<uint32_t>(i));
    if (m) std::memcpy(d + 2, data + i * piece, m);
    if (sendFrame(cmd, d, m + 2) != 0) return -8;
  }
  return 0;
}

int HidChannel::sendIndexedPackets(uint8_t cmd, const uint8_t* data, size_t length) {
  // The total travels in 16 bits and the index in 8.
  const size_t piece = static_cast<size_t>(rout()) - 12;
  // The index byte allows 256 pieces, 0 to 255. With rout() 65 a piece is 53 bytes, so 13568 bytes
  // is the most that can be sent. Length 0 passes and sends no packet.
  if (length > 0xFFFF || (length + piece - 1) / piece > 256) return -1;
  uint8_t d[kFrameBuffer];
  for (size_t i = 0, off = 0; off < length; ++i, off += piece) {
    size_t m = std::min(piece, length - off);
    PutLe16(d, static_cast<uint32_t>(length));
    d[2] = static_cast<uint8_t>(i);
    std::memcpy(d + 3, data + off, m);
    if (sendFrame(cmd, d, m + 3) != 0) return -8;
  }
  return 0;
}

// ---- the command set ----

void HidChannel::drainInput() {
  if (!CHidBase::AsHid(h_)) return;
  uint8_t report[kFrameBuffer];
  // A time-out of 0 takes only what is already waiting, and the first failed read ends the loop.
  // The bound keeps a reader that sends without pause from holding the caller here.
  for (int i = 0; i < 4096; ++i) {
    int got = 0;
    if (t_.readData(h_, report, &got, 0) != 0) return;
  }
}

int HidChannel::connect() { return exchange(0x08, nullptr, 0, nullptr, 0, 1000); }

int HidChannel::lamp(int a, int b) {
  uint8_t d[2] = {static_cast<uint8_t>(a), static_cast<uint8_t>(b)};
  return exchange(0x02, d, 2, nullptr, 0, 1000);
}

// The reply is awaited for as long as the beeps may last: 3 beeps of length 100 give 3 x 2100 +
// 1000 = 7300 ms. If either argument is outside a byte, the length is taken as 255. The 64-bit
// product cannot overflow, and a negative result becomes 0.
int HidChannel::BeepTimeout(int count, int length) {
  int64_t len = (count < 0 || count > 255 || length < 0 || length > 255) ? 255 : length;
  int64_t t = static_cast<int64_t>(count) * (len + 2000) + 1000;
  return static_cast<int>(std::clamp<int64_t>(t, 0, INT_MAX));
}

int HidChannel::beep(int count, int length) {
  uint8_t d[2] = {static_cast<uint8_t>(count), static_cast<uint8_t>(length)};
  return exchange(0x04, d, 2, nullptr, 0, BeepTimeout(count, length));
}

int HidChannel::detectFinger(uint8_t* result) { return exchange(0x09, nullptr, 0, nullptr, 0, 1000, result); }

int HidChannel::readText(uint8_t cmd, char* text, size_t capacity) {
  uint8_t out[kFrameBuffer] = {};
  int cap = rin() - 9;
  int rc = exchange(cmd, nullptr, 0, out, cap, 1000);
  // The text ends at the first zero byte or at cap; out was zeroed, so a short reply ends where
  // its data does. On failure the caller's text is left as it was.
  if (rc == 0) CopyText(text, capacity, out, strnlen(reinterpret_cast<char*>(out), static_cast<size_t>(cap)));
  return rc;
}

int HidChannel::readVersion(char* text, size_t capacity) { return readText(0x0D, text, capacity); }
int HidChannel::readChipVersion(char* text, size_t capacity) { return readText(0x5F, text, capacity); }
int HidChannel::readBootVersion(char* text, size_t capacity) { return readText(0x74, text, capacity); }
int HidChannel::readSerialNumber(char* text, size_t capacity) { return readText(0xA2, text, capacity); }

int HidChannel::mainCpuToUpdate() { return exchange(0x41, nullptr, 0, nullptr, 0, 1000); }
int HidChannel::sensorCheck() { return exchange(0x42, nullptr, 0, nullptr, 0, 30000); }

int HidChannel::sendByte(uint8_t cmd, int value, int timeOut) {
  uint8_t d = static_cast<uint8_t>(value);
  return exchange(cmd, &d, 1, nullptr, 0, timeOut);
}

int HidChannel::readByte(uint8_t cmd, int* value, int timeOut, bool zeroOnFailure) {
  uint8_t b = 0;
  int rc = exchange(cmd, nullptr, 0, &b, 1, timeOut);
  // Without zeroOnFailure a failed command leaves *value alone, so the caller must look at the
  // result before using it.
  if (value && (rc == 0 || zeroOnFailure)) *value = rc == 0 ? b : 0;
  return rc;
}

int HidChannel::finalReply(int timeOut) {
  uint8_t report[kFrameBuffer];
  uint8_t conf = 0;
  const uint8_t* d = nullptr;
  size_t dn = 0;
  if (receiveReply(report, &conf, &d, &dn, timeOut) != 0) return -9;
  return conf == 0 ? 0 : -19;
}

int HidChannel::readCheckFlag(int* flag) { return readByte(0x44, flag, 30000); }
int HidChannel::playVoice(int voice) { return sendByte(0x46, voice, 15000); }
int HidChannel::readImageArea(int* area) { return readByte(0x49, area, 5000); }

int HidChannel::generateTemplate(int a, int b) {
  int v[] = {a, b};
  return exchangeValues(0x50, v, 2, nullptr, 0, 5000);
}

int HidChannel::uploadTemplate(int a, int b, uint8_t* buffer, size_t* length) {
  int v[] = {a, b};
  int rc = exchangeValues(0x51, v, 2, nullptr, 0, 2000);
  if (rc != 0) return rc;
  return receiveTemplateData(buffer, length);
}

int HidChannel::downloadTemplate(int a, int b, const uint8_t* data, size_t length) {
  int v[] = {a, b};
  int rc = exchangeValues(0x52, v, 2, nullptr, 0, 2000);
  if (rc != 0) return rc;
  return sendTemplateData(data, length);
}

// *result is written only on success, unlike matchScore, which writes 0 on failure, and search and
// templateCapacity, which write 0xFFFF.
int HidChannel::match(int a, int b, int c, int d, int* result) {
  int v[] = {a, b, c, d};
  uint8_t r = 0;
  int rc = exchangeValues(0x54, v, 4, &r, 1, 10000);
  if (rc == 0 && result) *result = r;
  return rc;
}

int HidChannel::search(int a, int first, int last, uint16_t* result) {
  int v[] = {a, first, last};
  uint8_t r[2] = {};
  int rc = exchangeValues(0x55, v, 3, r, 2, 30000);
  if (result) *result = rc == 0 ? Le16(r) : 0xFFFF;
  return rc;
}

int HidChannel::templateCapacity(uint16_t* capacity) {
  uint8_t r[2] = {};
  int rc = exchange(0x56, nullptr, 0, r, 2, 2000);
  if (capacity) *capacity = rc == 0 ? Le16(r) : 0xFFFF;
  return rc;
}

int HidChannel::deleteTemplates(int a, int b) {
  int v[] = {a, b};
  return exchangeValues(0x57, v, 2, nullptr, 0, 1000);
}

int HidChannel::clearTemplates() { return exchange(0x58, nullptr, 0, nullptr, 0, 5000); }

int HidChannel::playVoiceByNumber(int a, int b) {
  uint8_t d[2] = {static_cast<uint8_t>(a), static_cast<uint8_t>(b)};
  return exchange(0x59, d, 2, nullptr, 0, 5000);
}

// A level outside 1 to 5 is not refused but sent as 3, so the result does not show the
// substitution.
int HidChannel::setMatchLevel(int level) { return sendByte(0x5A, level >= 1 && level <= 5 ? level : 3, 1000); }

int HidChannel::generateTemplateAt(int a, int b) {
  int v[] = {a, b};
  return exchangeValues(0x5B, v, 2, nullptr, 0, 5000);
}

int HidChannel::matchScore(int a, int b, int c, int d, int* score) {
  int v[] = {a, b, c, d};
  uint8_t r = 0;
  int rc = exchangeValues(0x5C, v, 4, &r, 1, 10000);
  if (score) *score = rc == 0 ? r : 0;
  return rc;
}

int HidChannel::writeUserInfo(const uint8_t* data, size_t n) {
  // At most 504 bytes pass, which with 8 bytes of framing make 512. With shorter reports sendFrame
  // sets a lower limit, and exchange reports that as -8.
  if (n >= 505) return -1;
  return exchange(0x5D, data, n, nullptr, 0, 1000);
}

int HidChannel::readUserInfo(uint8_t* data, size_t capacity, size_t* length) {
  uint8_t info[1024] = {};
  const size_t scan = static_cast<size_t>(rin() - 9);
  int rc = exchange(0x5E, nullptr, 0, info, static_cast<int>(std::min(scan, sizeof info)), 1000);
  if (rc != 0) return rc;
  // The information ends at the first 0xFF, so it cannot contain that byte itself. Zeros, also
  // those left by a short reply, count as contents. The length handed back is already cut to
  // capacity.
  size_t n = 0;
  while (n < scan && n < sizeof info && info[n] != 0xFF) ++n;
  n = std::min(n, capacity);
  if (data) std::memcpy(data, info, n);
  if (length) *length = n;
  return 0;
}

int HidChannel::askUpdateMode() { return exchange(0x60, nullptr, 0, nullptr, 0, 1000); }
int HidChannel::resetChip() { return exchange(0x62, nullptr, 0, nullptr, 0, 5000); }
int HidChannel::switchUsbMode() { return exchange(0x6A, nullptr, 0, nullptr, 0, 5000); }

int HidChannel::downloadVoice(int voice, const uint8_t* data, size_t length) {
  if (length > 0xFFFFFFFFu) return -1;
  // The length follows the voice number as 32 bits, low half first: 70000 is 0x00011170 and
  // travels as 70 11 01 00.
  uint8_t head[5] = {static_cast<uint8_t>(voice)};
  PutLe16(head + 1, static_cast<uint32_t>(length & 0xFFFF));
  PutLe16(head + 3, static_cast<uint32_t>(length >> 16));
  int rc = exchange(0x70, head, 5, nullptr, 0, 2000);
  if (rc != 0) return rc;
  rc = sendPackets(0x71, data, length);
  return rc != 0 ? rc : finalReply(5000);
}

int HidChannel::downloadRsaKey(const uint8_t* key, size_t length) {
  // Checked here because sendIndexedPackets would report a bad handle as -8, or not at all for an
  // empty key.
  if (!CHidBase::AsHid(h_)) return -10;
  int rc = sendIndexedPackets(0x68, key, length);
  return rc != 0 ? rc : finalReply(5000);
}

// Only writes the frame and reads no reply: 0 means it was sent, not that the reader accepted it.
// Failures carry sendFrame's own codes.
int HidChannel::endChipUpdate() { return sendFrame(0x75, nullptr, 0); }
int HidChannel::reload() { return exchange(0x76, nullptr, 0, nullptr, 0, 1000); }

int HidChannel::authChallenge(const uint8_t challenge[16], uint8_t* answer, size_t capacity, size_t* length) {
  uint8_t out[kFrameBuffer] = {};
  int cap = rin() - 9;
  int rc = exchange(0x82, challenge, 16, out, cap, 1000);
  if (rc != 0) return rc;
  // *length is the room a reply has, cut to capacity, not the number of bytes that arrived; bytes
  // the reader did not send read as 0.
  size_t n = std::min(static_cast<size_t>(cap), capacity);
  if (answer) std::memcpy(answer, out, n);
  if (length) *length = n;
  return 0;
}

int HidChannel::writeSerialNumber(const uint8_t* data, size_t n) {
  return exchange(0xA1, data, n, nullptr, 0, 1000);
}

int HidChannel::resetOptic() { return exchange(0xE0, nullptr, 0, nullptr, 0, 5000); }

int HidChannel::setOptic(const OpticParams& p) {
  uint8_t e1[2], e2[2], e3[8], e9[2], e7[4];
  PutBe16(e1, p.first);
  PutBe16(e2, p.second);
  PutBe16(e3, p.third);
  std::memcpy(e3 + 2, p.raw6, 2);
  e3[4] = p.raw8;
  std::memcpy(e3 + 5, p.raw9, 2);
  e3[7] = p.raw11;
  PutLe16(e9, p.fourth);  // sent low byte first, as stored
  PutBe16(e7, p.fifth);
  PutBe16(e7 + 2, p.sixth);
  const struct {
    uint8_t cmd;
    const uint8_t* data;
    size_t n;
  } steps[] = {{0xE1, e1, 2}, {0xE2, e2, 2}, {0xE3, e3, 8}, {0xE9, e9, 2}, {0xE7, e7, 4}};
  // The steps are separate commands, and the first failure ends the sequence: settings already
  // sent stay in effect in the reader and are not taken back.
  for (const auto& s : steps) {
    int rc = exchange(s.cmd, s.data, s.n, nullptr, 0, 1000);
    if (rc != 0) return rc;
  }
  return 0;
}

// Reads the values group by group. On a failure the field of that group becomes 0xFFFF and the
// result is -1; earlier fields keep the values just read and later ones are not touched. r is
// cleared before each step, so a short reply cannot show bytes of the previous one.
int HidChannel::getOptic(OpticParams* p) {
  uint8_t r[8];
  auto step = [&](uint8_t cmd, int capacity) {
    std::memset(r, 0, sizeof r);
    return exchange(cmd, nullptr, 0, r, capacity, 1000);
  };
  if (step(0xE4, 2) != 0) return p->first = 0xFFFF, -1;
  p->first = Be16(r);
  if (step(0xE5, 2) != 0) return p->second = 0xFFFF, -1;
  p->second = Be16(r);
  if (step(0xE6, 8) != 0) return p->third = 0xFFFF, -1;
  p->third = Be16(r);
  std::memcpy(p->raw6, r + 2, 2);
  p->raw8 = r[4];
  std::memcpy(p->raw9, r + 5, 2);
  p->raw11 = r[7];
  if (step(0xEA, 2) != 0) return p->fourth = 0xFFFF, -1;
  p->fourth = Be16(r);
  if (step(0xE8, 4) != 0) return p->fifth = 0xFFFF, p->sixth = 0xFFFF, -1;
  p->fifth = Be16(r);
  p->sixth = Be16(r + 2);
  return 0;
}

int HidChannel::setBaudCode(int code) { return sendByte(0xEB, code, 1000); }
int HidChannel::readBaudCode(int* code) { return readByte(0xEC, code, 1000, true); }

int HidChannel::adjustTarget(uint16_t* v1, uint16_t* v2) {
  uint8_t r[4] = {};
  int rc = exchange(0xEF, nullptr, 0, r, 4, 20000);
  if (rc == 0) {
    if (v1) *v1 = Be16(r);
    if (v2) *v2 = Be16(r + 2);
  }
  return rc;
}

}  // namespace dactyr
