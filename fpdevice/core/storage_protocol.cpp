/*
 * Runs each reader command as an exchange over a USB mass-storage transport. A command block goes
 * out, a reply with a value and a status comes back, and some commands continue with checksummed
 * data blocks, raw image bytes or a closing reply. The free functions build, check and size blocks
 * without touching the device; the channel methods move them through one shared transport and
 * handle. The phases of a command must run in order and uninterrupted, because nothing the code
 * reads in a reply ties it to its command.
 */
#include "storage_protocol.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "byte_order.h"

namespace dactyr {

namespace {

constexpr int kCommandWriteTimeout = 100;
constexpr int kClosingTimeout = 5000;
constexpr int kBlockTimeout = 20000;
constexpr int kBulkTimeout = 1000;
// Replies are read into more room than a block, so an over-long one shows.
constexpr int kReplyRoom = 64;
constexpr size_t kImageSize = 92160;
// The two blocks together carry 65529 + 26631 = 92160 image bytes. The first is sized so that its
// 6 framing bytes bring it to 65535, exactly one full piece.
constexpr size_t kWithOpFirst = 65529;
constexpr size_t kWithOpSecond = 26631;


}  // namespace

uint16_t StorageChecksum(const uint8_t* p, size_t n) {
  uint32_t s = 0;
  for (size_t i = 0; i < n; ++i) s += p[i];
  return static_cast<uint16_t>(s);
}

std::array<uint8_t, kMsBlockSize> BuildCommandBlock(uint16_t command, uint32_t parameter) {
  std::array<uint8_t, kMsBlockSize> b{};
  b[0] = 0x55;
  b[1] = 0xAA;
  PutLe16(b.data() + 2, 0x0001);
  PutLe32(b.data() + 4, parameter);
  PutLe16(b.data() + 8, command);
  // The checksum covers the ten bytes before it, so it is computed last. For command 0x79 with
  // parameter 0x00020001 it is 0x55 + 0xAA + 0x01 + 0x01 + 0x02 + 0x79 = 0x17C.
  PutLe16(b.data() + 10, StorageChecksum(b.data(), 10));
  return b;
}

StorageReply ParseReply(const uint8_t* p, size_t n) {
  // The zeroed copy lets a short reply be decoded without reading past its end: after 8 bytes the
  // value is complete and the status is 0, which is not kMsStatusOk.
  uint8_t b[kMsBlockSize] = {};
  std::memcpy(b, p, std::min(n, kMsBlockSize));
  StorageReply r;
  r.value = static_cast<uint32_t>(b[4]) | static_cast<uint32_t>(b[5]) << 8 | static_cast<uint32_t>(b[6]) << 16 |
            static_cast<uint32_t>(b[7]) << 24;
  r.status = static_cast<uint16_t>(b[8] | b[9] << 8);
  return r;
}

std::vector<uint8_t> BuildDataBlock(const uint8_t* data, size_t n) {
  std::vector<uint8_t> b{0x5A, 0xA5, 0x01, 0x00};
  b.reserve(n + 6);
  if (n) b.insert(b.end(), data, data + n);
  // Taken before the two checksum bytes are appended, as it covers header and data only. With no
  // data the header adds up to 0x0100 and the block ends in 00 01.
  const uint16_t sum = StorageChecksum(b.data(), n + 4);
  b.push_back(static_cast<uint8_t>(sum));
  b.push_back(static_cast<uint8_t>(sum >> 8));
  return b;
}

int ParseDataBlock(const uint8_t* block, size_t received, size_t n, uint8_t* out) {
  // The length test comes first because the checksum is read at n + 4 and n + 5. The output is
  // written only when both checks pass.
  if (received < n + 6) return kMsShortData;
  // The header is taken as it comes; the checksum covers it.
  uint16_t sum = static_cast<uint16_t>(block[n + 4] | block[n + 5] << 8);
  if (sum != StorageChecksum(block, n + 4)) return kMsShortData;
  if (out && n) std::memcpy(out, block + 4, n);
  return kMsOk;
}

// The last piece takes the remainder: 92166 bytes in pieces of 65535 give 65535 and 26631. A total
// of zero gives no pieces; piece must not be zero, or the loop would never advance.
std::vector<size_t> PieceSizes(size_t total, size_t piece) {
  std::vector<size_t> out;
  for (size_t off = 0; off < total; off += piece) out.push_back(std::min(piece, total - off));
  return out;
}

// The first operand fills the low half: (1, 2) becomes 0x00020001. Masking keeps the sign bits of
// a negative first operand out of the second; -1 is sent as 0xFFFF.
uint32_t PackPair16(int first, int second) {
  return (static_cast<uint32_t>(first) & 0xFFFF) | (static_cast<uint32_t>(second) & 0xFFFF) << 16;
}

uint32_t PackBytes(int first, int second) {
  return (static_cast<uint32_t>(first) & 0xFF) | (static_cast<uint32_t>(second) & 0xFF) << 8;
}

int SearchTimeout(int first, int last) {
  // Allows 20 ms per step, so 0 to 100 waits 2000 ms. Both operands are read as signed 16-bit
  // values; equal or descending ones give no positive time and fall back to 10000 ms.
  int t = (static_cast<int16_t>(last) - static_cast<int16_t>(first)) * 20;
  return t > 0 ? t : 10000;
}

int BeepTimeout(int count, int duration) {
  // The device receives one byte of each; the wait is computed on the
  // caller's values, kept within range.
  int64_t t = static_cast<int64_t>(count) * (static_cast<int64_t>(duration) + 2000) + 1000;
  // A count of 2 with duration 500 waits 2 x (500 + 2000) + 1000 = 6000 ms. The product is formed
  // in 64 bits because large operands would overflow an int before the clamp.
  return static_cast<int>(std::clamp<int64_t>(t, 0, INT_MAX));
}

std::array<char, 4> TagOfValue(uint32_t value) {
  // Low byte first, so 0x00434241 reads as ABC; the top byte gives way to the terminating zero.
  return {static_cast<char>(value & 0xFF), static_cast<char>((value >> 8) & 0xFF),
          static_cast<char>((value >> 16) & 0xFF), 0};
}

// ---- exchange ----

int StorageChannel::sendCommand(uint16_t command, uint32_t parameter, StorageReply* reply, int timeOut) {
  // Success here means only that a reply of acceptable length arrived. Its status is left to the
  // caller, because some commands go on to their data phase whatever it says.
  if (!reply) return kMsNoBuffer;
  if (!CUsbBase::AsScsi(h_)) return kMsBadHandle;
  auto block = BuildCommandBlock(command, parameter);
  if (t_.writeData(h_, block.data(), static_cast<int>(block.size()), kCommandWriteTimeout) != 0) return kMsWriteFailed;
  uint8_t in[kReplyRoom] = {};
  int got = kReplyRoom;
  if (t_.readData(h_, in, &got, timeOut) != 0) return kMsNoReply;
  if (got > static_cast<int>(kMsBlockSize)) return kMsLongReply;
  *reply = ParseReply(in, static_cast<size_t>(got));
  return kMsOk;
}

int StorageChannel::sendDataBlock(const uint8_t* data, size_t n, int timeOut) {
  if (n > kMsMaxBlockData || (n && !data)) return kMsWriteFailed;
  std::vector<uint8_t> block = BuildDataBlock(data, n);
  size_t off = 0;
  for (size_t piece : PieceSizes(block.size(), kMsPiece)) {
    if (t_.writeData(h_, block.data() + off, static_cast<int>(piece), timeOut) != 0) return kMsWriteFailed;
    off += piece;
  }
  return kMsOk;
}

int StorageChannel::receiveDataBlock(uint8_t* out, size_t n, int timeOut) {
  if (n > kMsMaxBlockData) return kMsShortData;
  std::vector<uint8_t> block(n + 6);
  size_t received = 0;
  for (size_t piece : PieceSizes(n + 6, kMsPiece)) {
    // Never more than the rest of the block, whatever came before.
    int got = static_cast<int>(std::min(piece, block.size() - received));
    if (got == 0) break;
    if (t_.readData(h_, block.data() + received, &got, timeOut) != 0) return kMsNoReply;
    // A short piece does not end the loop: the next read continues where it stopped, and
    // ParseDataBlock rejects the block if the total stays below n + 6.
    received += static_cast<size_t>(std::max(got, 0));
  }
  return ParseDataBlock(block.data(), received, n, out);
}

// Second reply of commands that send data, read without another command block going out. The reply
// is filled in even when its status turns the result into kMsClosingStatus.
int StorageChannel::readClosingReply(StorageReply* reply) {
  if (!reply) return kMsNoBuffer;
  if (!CUsbBase::AsScsi(h_)) return kMsBadHandle;
  uint8_t in[kReplyRoom] = {};
  int got = kReplyRoom;
  if (t_.readData(h_, in, &got, kClosingTimeout) != 0) return kMsNoReply;
  if (got > static_cast<int>(kMsBlockSize)) return kMsLongReply;
  *reply = ParseReply(in, static_cast<size_t>(got));
  return reply->status == kMsStatusOk ? kMsOk : kMsClosingStatus;
}

int StorageChannel::bulkRead(uint8_t* out, size_t size, size_t* got) {
  size_t done = 0;
  *got = 0;
  for (size_t piece : PieceSizes(size, kMsBulkPiece)) {
    int n = static_cast<int>(piece);
    if (t_.readData(h_, out + done, &n, kBulkTimeout) != 0) {
      *got = done;
      return kMsNoReply;
    }
    // Advances by what arrived, not by what was asked for, so the next piece follows a short one
    // directly and the read ends as kMsShortData. The byte count is the only completeness test, as
    // this data has no framing.
    done += std::min(static_cast<size_t>(std::max(n, 0)), piece);
  }
  *got = done;
  return done < size ? kMsShortData : kMsOk;
}

// ---- the command set ----

int StorageChannel::simple(uint16_t command, uint32_t parameter, int timeOut, uint32_t* value) {
  StorageReply r;
  int rc = sendCommand(command, parameter, &r, timeOut);
  if (rc != kMsOk) return rc;
  if (r.status != kMsStatusOk) return kMsBadStatus;
  if (value) *value = r.value;
  return kMsOk;
}

int StorageChannel::valueOnFailure(uint16_t command, int timeOut, StorageReply* reply) {
  int rc = sendCommand(command, 0, reply, timeOut);
  if (rc != kMsOk) return rc;
  if (reply->status == kMsStatusOk) return kMsOk;
  // The device's value is its error code; a zero would read as success
  // with nothing delivered.
  return reply->value != 0 ? static_cast<int>(reply->value) : kMsBadStatus;
}

int StorageChannel::getVersion(uint8_t out[32]) {
  int rc = simple(kMsGetDevVer, 0, 1000);
  return rc != kMsOk ? rc : receiveDataBlock(out, 32, kBlockTimeout);
}

int StorageChannel::getSerialNumber(uint8_t out[64]) {
  int rc = simple(kMsGetSn, 0, 1000);
  return rc != kMsOk ? rc : receiveDataBlock(out, 64, kBlockTimeout);
}

int StorageChannel::setSerialNumber(const uint8_t* data, size_t n) {
  uint8_t sn[64] = {};
  // The block always carries 64 bytes: shorter input is padded with zeros, longer input is cut,
  // and null sends all zeros.
  if (data) std::memcpy(sn, data, std::min<size_t>(n, sizeof sn));
  int rc = simple(kMsSetSn, 0, 1000);
  if (rc == kMsOk) rc = sendDataBlock(sn, sizeof sn, kBlockTimeout);
  StorageReply closing;
  return rc != kMsOk ? rc : readClosingReply(&closing);
}

int StorageChannel::sensorCheck() {
  uint32_t v = 0;
  int rc = simple(kMsUpekCheck, 0, 1000, &v);
  // A good status is not enough here; a non-zero reply value is also a failure, reported as
  // kMsShortData.
  return rc != kMsOk ? rc : v != 0 ? kMsShortData : kMsOk;
}

int StorageChannel::checkFlag(int* flag) {
  uint32_t v = 0;
  int rc = simple(kMsUpekCheckFlag, 0, 1000, &v);
  if (rc == kMsOk && flag) *flag = static_cast<int>(v);
  return rc;
}

int StorageChannel::detectFinger(int* value) {
  StorageReply r;
  int rc = sendCommand(kMsDetectFinger, 0, &r, 1000);
  if (rc != kMsOk) return rc;
  if (r.status != kMsStatusOk) return kMsNoFinger;
  if (value) *value = static_cast<int>(r.value);
  return kMsOk;
}

int StorageChannel::imageArea(int* area) {
  uint32_t v = 0;
  int rc = simple(kMsGetImageAndArea, 0, 1000, &v);
  if (rc == kMsOk && area) *area = static_cast<int>(v);
  return rc;
}

int StorageChannel::generateTemplate(int a, int b) {
  uint32_t v = 0;
  int rc = simple(kMsGenTz, PackPair16(a, b), 2000, &v);
  return rc != kMsOk ? rc : static_cast<int>(v);
}

int StorageChannel::uploadTemplate(int a, int b, uint8_t* out, uint16_t* length) {
  StorageReply r;
  int rc = sendCommand(kMsUpTz, PackPair16(a, b), &r, 1000);
  if (rc != kMsOk) return rc;
  if (r.status != kMsStatusOk) return r.value != 0 ? static_cast<int>(r.value) : kMsBadStatus;
  rc = receiveDataBlock(out, kMsTemplateSize, kBlockTimeout);
  // A failed data phase sets the length to 0, while a refused command returns earlier and leaves
  // it as the caller had it.
  if (length) *length = rc == kMsOk ? kMsTemplateSize : 0;
  return rc;
}

int StorageChannel::downloadTemplate(int a, int b, const uint8_t* data, size_t n) {
  // Tested before the command goes out, since sendDataBlock would refuse the size only after the
  // device had been told to expect data.
  if (n > kMsMaxBlockData) return kMsWriteFailed;
  StorageReply r;
  int rc = sendCommand(kMsDownTz, PackPair16(a, b), &r, 1000);  // its status is not examined
  if (rc == kMsOk) rc = sendDataBlock(data, n, 1000);
  return rc != kMsOk ? rc : readClosingReply(&r);
}

int StorageChannel::match(int a, int b, int* result) {
  uint32_t v = 0;
  int rc = simple(kMsMatch, PackPair16(a, b), 1000, &v);
  // The reply value is inverted: 0 from the device becomes result 1, any other value becomes 0.
  if (rc == kMsOk && result) *result = v == 0 ? 1 : 0;
  return rc;
}

int StorageChannel::deleteTemplates(int a, int b) { return simple(kMsDeleteTz, PackPair16(a, b), 1000); }
int StorageChannel::lamp(int which, int on) { return simple(kMsLampOnOff, PackBytes(which, on), 1000); }
int StorageChannel::playVoice(int voice) { return simple(kMsPlayVoice, PackBytes(voice, 0), 1000); }

int StorageChannel::uploadImageWithOp(uint8_t* image, std::array<char, 4>* tag) {
  StorageReply r;
  int rc = valueOnFailure(kMsUpImageWithOp, 1000, &r);
  if (rc != kMsOk) return rc;
  if (tag) *tag = TagOfValue(r.value);
  rc = receiveDataBlock(image, kWithOpFirst, kBulkTimeout);
  return rc != kMsOk ? rc : receiveDataBlock(image + kWithOpFirst, kWithOpSecond, kBulkTimeout);
}

int StorageChannel::uploadImage(uint8_t* image, std::array<char, 4>* tag) {
  StorageReply r;
  int rc = valueOnFailure(kMsUpImage, 1000, &r);
  if (rc != kMsOk) return rc;
  if (tag) *tag = TagOfValue(r.value);
  size_t got = 0;
  return bulkRead(image, kImageSize, &got);
}

int StorageChannel::uploadSmallImage(uint8_t* image, std::array<char, 4>* tag) {
  StorageReply r;
  int rc = valueOnFailure(kMsUpSmallImage, 1000, &r);
  if (rc != kMsOk) return rc;
  if (tag) *tag = TagOfValue(r.value);
  return receiveDataBlock(image, kMsSmallImageSize, kBulkTimeout);
}

// Three phases in fixed order: command accepted, 16 bytes out, 24 bytes in. No closing reply is
// read; the answer block ends the exchange.
int StorageChannel::authenticate(const uint8_t challenge[16], uint8_t answer[24]) {
  int rc = simple(kMsDevAuthentication, 0, 1000);
  if (rc == kMsOk) rc = sendDataBlock(challenge, 16, kBlockTimeout);
  return rc != kMsOk ? rc : receiveDataBlock(answer, 24, kBlockTimeout);
}

int StorageChannel::imageScore(int* score) {
  uint32_t v = 0;
  int rc = simple(kMsGetImageAndScore, 0, 1000, &v);
  if (rc == kMsOk && score) *score = static_cast<int>(v);
  return rc;
}

int StorageChannel::setMatchLevel(int level) { return simple(kMsSetMatchLevel, PackBytes(level, 0), 1000); }

int StorageChannel::beep(int count, int duration) {
  return simple(kMsBeep, PackBytes(count, duration), BeepTimeout(count, duration));
}

int StorageChannel::generateTemplateAt(int a, int b) {
  uint32_t v = 0;
  int rc = simple(kMsGenAddressTz, PackPair16(a, b), 2000, &v);
  return rc != kMsOk ? rc : static_cast<int>(v);
}

int StorageChannel::matchScore(int a, int b, int* score) {
  uint32_t v = 0;
  int rc = simple(kMsMatchScore, PackPair16(a, b), 1000, &v);
  if (rc == kMsOk && score) *score = static_cast<int>(v);
  return rc;
}

int StorageChannel::search(int first, int last, uint16_t* result) {
  uint32_t v = 0;
  int rc = simple(kMsSearch, PackPair16(first, last), SearchTimeout(first, last), &v);
  if (rc == kMsOk && result) *result = static_cast<uint16_t>(v & 0xFFFF);
  return rc;
}

int StorageChannel::templateCapacity(uint16_t* capacity) {
  uint32_t v = 0;
  int rc = simple(kMsGetDevTzCapacity, 0, 1000, &v);
  if (rc == kMsOk && capacity) *capacity = static_cast<uint16_t>(v & 0xFFFF);
  return rc;
}

int StorageChannel::gbfpBegin() {
  StorageReply r;
  return valueOnFailure(kMsGbfpBegin, 1000, &r);
}

int StorageChannel::gbfpEnd() {
  StorageReply r;
  return valueOnFailure(kMsGbfpEnd, 1000, &r);
}

int StorageChannel::gbfpExtract(const uint8_t* image, uint8_t feature[512]) {
  StorageReply r;
  int rc = valueOnFailure(kMsGbfpExtract, 1000, &r);
  if (rc == kMsOk) rc = sendDataBlock(image, kImageSize, kBlockTimeout);
  return rc != kMsOk ? rc : receiveDataBlock(feature, kMsTemplateSize, kBlockTimeout);
}

int StorageChannel::gbfpMatch(const uint8_t f1[512], const uint8_t f2[512], float* score) {
  // Cleared first, so that a failure in any later phase leaves a score of 0.
  if (score) *score = 0;
  StorageReply r;
  int rc = sendCommand(kMsGbfpMatch, 0, &r, 1000);  // its status is not examined
  if (rc != kMsOk) return rc;
  // A feature that did not reach the reader makes its score meaningless.
  if ((rc = sendDataBlock(f1, kMsTemplateSize, 1000)) != kMsOk) return rc;
  if ((rc = sendDataBlock(f2, kMsTemplateSize, 1000)) != kMsOk) return rc;
  if ((rc = readClosingReply(&r)) != kMsOk) return rc;
  // The reply value is the score scaled by 100000: 87500 becomes 0.875.
  if (score) *score = static_cast<float>(r.value) / 100000.0f;
  return kMsOk;
}

}  // namespace dactyr
