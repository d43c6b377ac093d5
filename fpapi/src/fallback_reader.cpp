/*
 * Drives the second reader kind with SCSI commands to a device listed as a CD-ROM. UsbComm moves
 * blocks and repeats failed transfers, UsbDriver adds the reader's own commands, and a table for
 * the whole process keeps paths, handles and calibration per slot under one lock.
 * InitFallbackTable must fill the table before OpenSlotEntry can open a slot, and an open slot is
 * needed for ReadSlotImage, which corrects the raw image with that slot's calibration. Version,
 * detection and info requests bypass the table and open the reader for a single call.
 */
#include "fallback_reader.h"

#include <pthread.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>

#include "fallback.h"
#include "imageproc.h"
#include "platform/device.h"

namespace prindle::fb {

using qv::dev::ScsiDir;
using qv::dev::ScsiError;

namespace {

constexpr int kSendTries = 100;
constexpr size_t kMinPathLength = 20;
constexpr size_t kInquiryBytes = 36;

// The reader takes 16-bit values low byte first, even the length in its command block, where
// standard SCSI commands put the high byte first.
void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// One command and its reply on an open handle: 0, -1 write failure or bad
// status, -2 no reply.
int Exchange(Handle h, uint16_t command, const uint8_t* params, uint16_t n, size_t capacity, Reply& reply) {
  const std::vector<uint8_t> msg = RequestMessage(command, params, n);
  if (UsbComm::writeWithRetry(h, msg.data(), msg.size()) != 0) return -1;
  std::vector<uint8_t> buf(capacity);
  size_t len = capacity;
  if (UsbComm::readWithTimeout(h, buf.data(), &len, kReplyTimeoutMs) != 0) return -2;
  // A reply under 4 bytes or with another status shares -1 with a failed write; only a missing
  // reply is told apart as -2.
  if (!ParseReply(buf.data(), len, reply) || reply.status != kStatusOk) return -1;
  return 0;
}

// Slot i of every array belongs to paths[i]. The lock covers all members; functions ending in
// Locked expect the caller to hold it.
struct Table {
  std::mutex mu;
  std::vector<std::string> paths;
  std::unique_ptr<qv::dev::ScsiDevice> handles[kMaxReaders];
  bool open[kMaxReaders] = {};
  bool initialised = false;
  CalibrationRecord records[kMaxReaders] = {};
  bool recordRead[kMaxReaders] = {};
  GradientLines gradient[kMaxReaders];
};
Table& T() {
  static Table t;
  // Its lock is held across exchanges, which open and close devices: a
  // child of fork, which may find it held by a thread it does not have,
  // starts from a table of its own (every use of the fallback route begins by
  // filling it). The parent's copies are left as they are.
  static const bool forkHandlers = (::pthread_atfork(nullptr, nullptr, [] { new (&T()) Table; }), true);
  (void)forkHandlers;
  return t;
}

bool BadSlot(int slot) { return slot < 0 || slot >= kMaxReaders; }

int OpenSlotLocked(Table& t, int slot) {
  if (!t.initialised) return -5;
  if (BadSlot(slot) || static_cast<size_t>(slot) >= t.paths.size()) return -1;
  // The old handle goes first, so a slot can be opened again without a close, and open is true
  // only while a handle is held.
  t.handles[slot].reset();
  t.open[slot] = false;
  if (UsbDriver::openPath(t.handles[slot], t.paths[slot]) != 0) return -1;
  t.open[slot] = true;
  return 1;
}

int CloseSlotLocked(Table& t, int slot) {
  if (!t.initialised) return -5;
  if (BadSlot(slot)) return -1;
  t.handles[slot].reset();
  t.open[slot] = false;
  return 1;
}

int RawReadLocked(Table& t, int slot, uint8_t* image) {
  if (BadSlot(slot) || !t.open[slot]) return -105;
  return UsbDriver::readImage(t.handles[slot].get(), image, dactyr::kFingerImageSize) == 0 ? 1 : -104;
}

void AddLines(std::vector<int>& to, const LineList& l) {
  // count is clamped because lines has ten entries, and lines found by both scans are kept once.
  for (int i = 0; i < std::clamp<int>(l.count, 0, 10); ++i)
    if (std::find(to.begin(), to.end(), l.lines[i]) == to.end()) to.push_back(l.lines[i]);
}

// The lines this reader shows, found on its raw image, written into it.
void CalibrateLocked(Table& t, int slot, const uint8_t* raw) {
  GradientLines& g = t.gradient[slot];
  g = {};
  ScanLinesByGradient(raw, g);
  LineList columns{}, rows{};
  if (FindCalibrationLines(&columns, &rows, raw, dactyr::kImageW, dactyr::kImageH)) {
    // The reader gets rows before columns, the reverse of the finder's order. The result is not
    // used: the lines also go into the slot's gradient lists, which ReadSlotImage passes to the
    // correction either way.
    UsbDriver::writeCalibration(t.handles[slot].get(), rows, columns);
    AddLines(g.columns, columns);
    AddLines(g.rows, rows);
  }
}

}  // namespace

std::array<uint8_t, 6> InquiryBlock() { return {kOpInquiry, 0, 0, 0, kInquiryBytes, 0}; }

// Only the opcode, the flag and the length vary; a length of 0x0124 puts 0x24 in byte 7 and 0x01
// in byte 8.
std::array<uint8_t, 10> CommandBlock(uint8_t opcode, uint16_t length, uint8_t flag) {
  std::array<uint8_t, 10> cdb{};
  cdb[0] = opcode;
  cdb[3] = flag;
  Put16(&cdb[7], length);
  return cdb;
}

std::vector<uint8_t> RequestMessage(uint16_t command, const uint8_t* params, uint16_t paramLength) {
  std::vector<uint8_t> m(4 + paramLength);
  Put16(&m[0], command);
  Put16(&m[2], paramLength);
  if (paramLength && params) std::memcpy(&m[4], params, paramLength);
  return m;
}

bool ParseReply(const uint8_t* bytes, size_t n, Reply& out) {
  if (n < 4) return false;
  out.status = Get16(bytes);
  // The length a reply claims is cut to what arrived: 20 bytes received and 40 claimed leave 16 of
  // data.
  const size_t len = std::min<size_t>(Get16(bytes + 2), n - 4);
  out.data.assign(bytes + 4, bytes + 4 + len);
  return true;
}

std::vector<uint8_t> CalibrationBytes(const LineList& rows, const LineList& columns) {
  std::vector<uint8_t> out(sizeof(CalibrationRecord));
  uint8_t* p = out.data();
  for (const LineList* l : {&rows, &columns}) {
    Put16(p, static_cast<uint16_t>(l->count));
    for (int i = 0; i < 10; ++i) Put16(p + 2 + 2 * i, static_cast<uint16_t>(l->lines[i]));
    p += sizeof(LineList);
  }
  return out;
}

// ---- UsbComm

UsbComm::~UsbComm() = default;

int UsbComm::inquiryMatches(Handle h, std::string_view identity) {
  if (!h || identity.empty()) return -1;
  uint8_t data[kInquiryBytes] = {};
  const auto cdb = InquiryBlock();
  const auto r = h->execute(cdb.data(), cdb.size(), ScsiDir::In, data, sizeof data, kInquiryTimeoutMs);
  // The last character of identity is not compared. The text starts at byte 8 of the inquiry data,
  // and the test on transferred keeps the comparison inside the bytes that arrived.
  const size_t n = identity.size() - 1;
  if (!r.ok || r.transferred < 8 + n) return -1;
  return std::memcmp(data + 8, identity.data(), n) == 0 ? 0 : -1;
}

int UsbComm::enumerate(std::string_view identity, std::vector<std::string>& paths, int* count) {
  paths.clear();
  *count = 0;
  const auto listed = qv::dev::Scsi().enumerate(qv::dev::ScsiClass::CdRom);
  if (!listed) return -1;  // the walk itself failed
  for (const std::string& path : *listed) {
    std::unique_ptr<qv::dev::ScsiDevice> dev = qv::dev::Scsi().open(path);
    // One that this user cannot open is not this user's reader: go on.
    if (!dev) continue;
    if (inquiryMatches(dev.get(), identity) == 0) {
      // The count goes on past the list's limit, which lets InitFallbackTable tell too many
      // readers (-9) from a full table.
      if (paths.size() < kMaxReaders) paths.push_back(path);
      ++*count;
    }
  }
  return 0;
}

int UsbComm::findDevices(int* count, std::string_view identity, std::vector<std::string>& paths) {
  return enumerate(identity, paths, count) == 0 ? 0 : -1;
}

int UsbComm::openPath(std::unique_ptr<qv::dev::ScsiDevice>& out, const std::string& path) {
  out = qv::dev::Scsi().open(path);
  return out ? 0 : -1;
}

int UsbComm::openSlot(int slot, std::string_view identity) {
  if (BadSlot(slot)) return -2;
  std::vector<std::string> paths;
  int count = 0;
  // A slot is a position in the listing made at this moment, so each open walks the devices again.
  if (enumerate(identity, paths, &count) != 0 || static_cast<size_t>(slot) >= paths.size()) return -3;
  slots_[slot].reset();
  return openPath(slots_[slot], paths[slot]) == 0 ? 0 : -3;
}

int UsbComm::closeSlot(int slot) {
  if (BadSlot(slot)) return -2;
  slots_[slot].reset();
  return 0;
}

// The pointer stays owned by slots_: it ends with closeSlot, another openSlot on the slot or the
// object itself.
Handle UsbComm::slot(int slot) const { return BadSlot(slot) ? nullptr : slots_[slot].get(); }

int UsbComm::send(Handle h, const uint8_t* data, size_t length) {
  const auto cdb = CommandBlock(kOpRequest, static_cast<uint16_t>(length));
  std::vector<uint8_t> buf(data, data + length);
  const auto r = h->execute(cdb.data(), cdb.size(), ScsiDir::Out, buf.data(), length, kCommandTimeoutMs);
  if (r.ok) return 0;
  return r.error == ScsiError::Crc ? -4 : -3;  // -4: worth another try
}

int UsbComm::writeWithRetry(Handle h, const uint8_t* data, size_t length) {
  if (length == 0) return -1;
  if (!h || length > 0xFFFF) return -2;
  // Only a CRC error, -4 from send, is tried again. With 2 ms of pauses per round, 100 failures
  // take at least 200 ms before -3.
  for (int i = 0; i < kSendTries; ++i) {
    qv::dev::SleepMs(1);
    const int rc = send(h, data, length);
    if (rc == 0) {
      qv::dev::SleepMs(1);
      return 0;
    }
    if (rc != -4) return -2;
    qv::dev::SleepMs(1);
  }
  return -3;
}

int UsbComm::receive(Handle h, uint8_t* buffer, size_t* length) {
  size_t n = *length;
  if (readBlock(h, kOpReply, buffer, &n, 0) != 0) return -1;
  *length = n;
  return 0;
}

int UsbComm::readWithTimeout(Handle h, uint8_t* buffer, size_t* length, int timeoutMs) {
  if (timeoutMs < 0) return -1;
  const size_t capacity = *length;
  const int64_t start = qv::dev::SteadyMs();
  for (;;) {
    qv::dev::SleepMs(1);
    size_t n = capacity;
    const int rc = receive(h, buffer, &n);
    qv::dev::SleepMs(1);
    if (rc == 0) {
      *length = n;
      return 0;
    }
    // Any failed receive counts as a reply not ready yet. The limit is tested after an attempt, so
    // there is at least one, and a time-out of 0 waits without end.
    if (timeoutMs != 0 && qv::dev::SteadyMs() - start > timeoutMs) return -2;
  }
}

// Answers -3 when the command failed or was refused beforehand and -4 when fewer than two bytes
// came; on success the length becomes the number of bytes received.
int UsbComm::readBlock(Handle h, uint8_t opcode, uint8_t* buffer, size_t* length, uint8_t flag) {
  if (!h || *length > 0xFFFF) return -3;
  const auto cdb = CommandBlock(opcode, static_cast<uint16_t>(*length), flag);
  const auto r = h->execute(cdb.data(), cdb.size(), ScsiDir::In, buffer, *length, kCommandTimeoutMs);
  if (!r.ok) return -3;
  if (r.transferred < 2) return -4;
  *length = std::min(r.transferred, *length);
  return 0;
}

int UsbComm::writeSlot(int slot, const uint8_t* data, size_t length) {
  if (BadSlot(slot)) return -1;
  if (!slots_[slot]) return -2;
  return writeWithRetry(slots_[slot].get(), data, length);
}

int UsbComm::readSlot(int slot, uint8_t* buffer, size_t* length, int timeoutMs) {
  if (BadSlot(slot)) return -1;
  if (!slots_[slot]) return -2;
  return readWithTimeout(slots_[slot].get(), buffer, length, timeoutMs);
}

// ---- UsbDriver

int UsbDriver::findReaders(int* count, std::vector<std::string>& paths) {
  return UsbComm::findDevices(count, kReaderIdentity, paths);
}

int UsbDriver::openPath(std::unique_ptr<qv::dev::ScsiDevice>& out, const std::string& path) {
  if (path.size() < kMinPathLength) return -1;
  return UsbComm::openPath(out, path);
}

int UsbDriver::readImage(Handle h, uint8_t* image, size_t length) {
  if (length < 2 * kHalfBytes) return -1;
  std::vector<uint8_t> work(2 * kHalfBytes);
  // Flag 0 asks for the first half and 255 for the second. Both must arrive complete before the
  // caller's image is written.
  for (int half = 0; half < 2; ++half) {
    size_t n = kHalfBytes;
    const int rc = UsbComm::readBlock(h, kOpImageHalf, work.data() + half * kHalfBytes, &n, half ? 255 : 0);
    if (rc == -3) return -1;
    if (rc != 0 || n != kHalfBytes) return -2;
  }
  std::memcpy(image, work.data(), work.size());
  return 0;
}

int UsbDriver::readCalibration(Handle h, uint8_t* record, size_t length) {
  if (length < sizeof(CalibrationRecord)) return -1;
  size_t n = sizeof(CalibrationRecord);
  const int rc = UsbComm::readBlock(h, kOpCalibration, record, &n, 255);
  if (rc == -3) return -1;
  return rc == 0 && n == sizeof(CalibrationRecord) ? 0 : -2;
}

int UsbDriver::readInfoBlock(Handle h, uint16_t index, uint8_t* out) {
  uint8_t param[2];
  Put16(param, index);
  Reply reply;
  const int rc = Exchange(h, kCmdInfoBlock, param, 2, kInfoCapacity, reply);
  if (rc != 0) return rc;
  // A short block leaves zeros at its end and a long one is cut, so out ends up with
  // kInfoBlockBytes defined bytes.
  std::memset(out, 0, kInfoBlockBytes);
  if (!reply.data.empty()) std::memcpy(out, reply.data.data(), std::min(reply.data.size(), kInfoBlockBytes));
  return 0;
}

int UsbDriver::readInfo(Handle h, uint8_t* out) {
  for (uint16_t i = 0; i < 4; ++i)
    if (readInfoBlock(h, i, out + i * kInfoBlockBytes) != 0) return -1;
  return 0;
}

int UsbDriver::writeCalibration(Handle h, const LineList& rows, const LineList& columns) {
  const std::vector<uint8_t> rec = CalibrationBytes(rows, columns);
  Reply reply;
  return Exchange(h, kCmdWriteCalibration, rec.data(), static_cast<uint16_t>(rec.size()), kCalWriteCapacity, reply);
}

int UsbDriver::getVersion(int slot, char* text) {
  Handle h = comm_.slot(slot);
  if (!h) return -1;
  Reply reply;
  const int rc = Exchange(h, kCmdVersion, nullptr, 0, kVersionCapacity, reply);
  // No terminator is added: text must be zeroed beforehand, as FallbackDeviceVersion does.
  if (rc == 0 && !reply.data.empty()) std::memcpy(text, reply.data.data(), reply.data.size());  // at most 20 bytes
  return rc;
}

int UsbDriver::detectFinger(int slot) {
  Handle h = comm_.slot(slot);
  if (!h) return -1;
  Reply reply;
  return Exchange(h, kCmdDetect, nullptr, 0, kDetectCapacity, reply);
}

int UsbDriver::getVersionAt(int slot, char* text) {
  if (comm_.openSlot(slot, kReaderIdentity) != 0) return -1;
  const int rc = getVersion(slot, text);
  comm_.closeSlot(slot);
  return rc;
}

int UsbDriver::detectFingerAt(int slot) {
  if (comm_.openSlot(slot, kReaderIdentity) != 0) return -1;
  const int rc = detectFinger(slot);
  comm_.closeSlot(slot);
  return rc;
}

// ---- table

int InitFallbackTable() {
  Table& t = T();
  std::lock_guard lock(t.mu);
  std::vector<std::string> paths;
  int count = 0, rc = 0;
  // Up to three walks while no reader is found; a failed walk or a found reader ends the loop.
  for (int i = 0; i < 3 && (rc = UsbDriver::findReaders(&count, paths)) == 0 && count == 0; ++i) {
  }
  if (rc != 0) return -1;
  if (count > kMaxReaders) return -9;
  if (count == 0) return -4;
  for (int i = 0; i < kMaxReaders; ++i) t.handles[i].reset(), t.open[i] = false;
  t.paths = paths;
  // Must be set before the loop below, as OpenSlotLocked answers -5 without it.
  t.initialised = true;
  for (int i = 0; i < kMaxReaders; ++i) {
    t.records[i] = {};
    t.recordRead[i] = false;
    t.gradient[i] = {};
  }
  std::vector<uint8_t> raw(dactyr::kFingerImageSize);
  for (int i = 0; i < count; ++i) {
    // A failed open shows in the next step: the slot is then not open and the raw read answers
    // -105.
    OpenSlotLocked(t, i);
    if ((rc = RawReadLocked(t, i, raw.data())) != 1) {
      CloseSlotLocked(t, i);
      return rc;
    }
    // Finds the lines and sends them to the reader before the record is read back just below, so
    // the copy kept here is what the reader itself holds.
    CalibrateLocked(t, i, raw.data());
    uint8_t rec[sizeof(CalibrationRecord)] = {};
    if (UsbDriver::readCalibration(t.handles[i].get(), rec, sizeof rec) == 0)
      std::memcpy(&t.records[i], rec, sizeof rec);  // little-endian host
    // Set after a failed read too: the record is then all zeros and is not asked for again.
    t.recordRead[i] = true;
    CloseSlotLocked(t, i);
  }
  return 1;
}

int ResetFallbackTable() {
  Table& t = T();
  std::lock_guard lock(t.mu);
  for (int i = 0; i < kMaxReaders; ++i) t.handles[i].reset(), t.open[i] = false;
  t.initialised = false;
  return 1;
}

int OpenSlotEntry(int slot) {
  std::lock_guard lock(T().mu);
  return OpenSlotLocked(T(), slot);
}

int CloseSlotEntry(int slot) {
  std::lock_guard lock(T().mu);
  return CloseSlotLocked(T(), slot);
}

int ReadRawSlotImage(int slot, uint8_t* image) {
  std::lock_guard lock(T().mu);
  return RawReadLocked(T(), slot, image);
}

int ReadSlotImage(int slot, uint8_t* image) {
  Table& t = T();
  std::lock_guard lock(t.mu);
  if (!t.initialised) return -5;
  if (BadSlot(slot)) return -1;
  if (!t.open[slot]) return -105;
  // Read and corrected in a work buffer, so image is written only on full success.
  std::vector<uint8_t> work(94720);
  const int rc = RawReadLocked(t, slot, work.data());
  if (rc != 1) return rc;
  // The fill reads the record of each slot it completes; this covers a slot it stopped short of.
  if (!t.recordRead[slot]) {
    uint8_t rec[sizeof(CalibrationRecord)] = {};
    if (UsbDriver::readCalibration(t.handles[slot].get(), rec, sizeof rec) == 0)
      std::memcpy(&t.records[slot], rec, sizeof rec);  // little-endian host
    t.recordRead[slot] = true;
  }
  CorrectFallbackImage(work.data(), t.records[slot], &t.gradient[slot]);
  std::memcpy(image, work.data(), dactyr::kFingerImageSize);
  return 1;
}

int VersionAtSlot(int slot, char* text) {
  UsbDriver d;
  const int rc = d.getVersionAt(slot, text);
  return rc == 0 ? 1 : rc;
}

int DetectAtSlot(int slot) {
  UsbDriver d;
  const int rc = d.detectFingerAt(slot);
  // Only a missing reply keeps its code; a refusal or a reader that cannot be opened reads as no
  // finger.
  if (rc == 0) return 1;
  return rc == -2 ? -2 : 0;
}

// Serves the first reader found, through a handle of its own, apart from the table and its lock;
// every failure is -4.
int ReadDirectInfo(uint8_t* record) {
  std::vector<std::string> paths;
  int count = 0;
  if (UsbDriver::findReaders(&count, paths) != 0 || paths.empty()) return -4;
  std::unique_ptr<qv::dev::ScsiDevice> h;
  if (UsbDriver::openPath(h, paths[0]) != 0) return -4;
  uint8_t info[4 * kInfoBlockBytes] = {};
  if (UsbDriver::readInfo(h.get(), info) != 0) return -4;
  BuildInfoRecord(info, record);
  return 1;
}

bool SlotCalibration(int slot, CalibrationRecord* out) {
  std::lock_guard lock(T().mu);
  if (BadSlot(slot) || !T().recordRead[slot]) return false;
  *out = T().records[slot];
  return true;
}

void BuildInfoRecord(const uint8_t* info, uint8_t* record) {
  // The reader's text in GBK, kept only when it fits in 512 bytes.
  char gbk[1025] = {};
  if (!GbkOfUtf16(info, 4 * kInfoBlockBytes, gbk, 512)) std::memset(gbk, 0, sizeof gbk);
  static constexpr char kWords[] = "\xD6\xB8\xCE\xC6\xB2\xC9\xBC\xAF\xC6\xF7";  // 指纹采集器
  char s[41] = {};
  std::memcpy(s, gbk, 20);
  s[20] = ',';
  std::memcpy(s + 21, kWords, 10);
  s[31] = ',';
  std::memcpy(s + 32, "QTR-640K", 8);
  std::memset(record, 0, 1024);
  record[0] = 0x12;
  // The length ends at the first zero byte. With 20 single-byte characters from the reader, the 40
  // bytes become 20 + 1 + 5 + 1 + 8 = 35 characters, or 70 bytes of UTF-16, and the cleared record
  // supplies the terminator.
  Utf16OfGbk(s, strnlen(s, 40), record + 1, 1022);
}

}  // namespace prindle::fb
