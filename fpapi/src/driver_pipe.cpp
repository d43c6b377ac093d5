/*
 * Exchanges fixed-size messages with the driver service. Each request function goes through
 * Simple, which builds a zeroed message and hands it to PipeRequest; PipeTransact connects, sends
 * it and receives the reply into the same bytes, and the result and any payload are then picked
 * from fixed offsets. Failures travel as PipeError inside PipeTransact and leave it as codes. The
 * socket directory is the only state kept between calls, guarded by a mutex.
 */
#include "driver_pipe.h"

#include <cstring>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "imageproc.h"
#include "platform/device.h"
#include "platform/local_socket.h"
#include "platform/net.h"

namespace prindle::pipe {

namespace {

std::mutex gDirMu;
std::string gDir;

// A failed step of one connection; the code is what PipeTransact answers.
struct PipeError : std::runtime_error {
  explicit PipeError(int c) : std::runtime_error("pipe"), code(c) {}
  int code;
};

class PipeConnection {
 public:
  explicit PipeConnection(const std::string& path) {
    // A throw in the constructor skips the destructor; fd_ is negative in both cases, so no socket
    // is left open.
    if (path.empty()) throw PipeError(kPipeUnavailable);
    fd_ = qv::net::ConnectLocal(path, kWaitMs);
    if (fd_ < 0) throw PipeError(kPipeUnavailable);
  }
  ~PipeConnection() { qv::net::Close(fd_); }
  PipeConnection(const PipeConnection&) = delete;
  PipeConnection& operator=(const PipeConnection&) = delete;
  void write(const uint8_t* buf, size_t n) {
    if (!qv::net::SendAll(fd_, buf, n, kExchangeTimeoutMs)) throw PipeError(kPipeWriteFailed);
  }
  void read(uint8_t* buf, size_t n) {
    if (!qv::net::RecvAll(fd_, buf, n, kExchangeTimeoutMs)) throw PipeError(kPipeReadFailed);
  }

 private:
  int fd_ = -1;
};

// A transport code and the service's own result come back through the same int, so callers compare
// with kResultOk rather than with 0. The reply stays in msg for the payload.
int Simple(uint32_t code, int slot, std::vector<uint8_t>& msg) {
  msg.assign(kMessageBytes, 0);
  FillRequest(msg.data(), code, slot);
  const int rc = PipeRequest(msg.data());
  return rc != 0 ? rc : static_cast<int32_t>(Get32(msg.data(), kOffResult));
}

}  // namespace

void Put32(uint8_t* msg, size_t offset, uint32_t v) {
  for (int i = 0; i < 4; ++i) msg[offset + i] = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t Get32(const uint8_t* msg, size_t offset) {
  // The top byte is widened first because shifting it by 24 as an int could reach the sign bit.
  return static_cast<uint32_t>(msg[offset] | msg[offset + 1] << 8 | msg[offset + 2] << 16) |
         static_cast<uint32_t>(msg[offset + 3]) << 24;
}

void FillRequest(uint8_t* msg, uint32_t code, int32_t slot) {
  std::memset(msg, 0, kMessageBytes);
  Put32(msg, kOffCode, code);
  Put32(msg, kOffSlot, static_cast<uint32_t>(slot));
}

std::string PipePath() {
  std::string dir;
  {
    std::lock_guard l(gDirMu);
    dir = gDir;
  }
  if (dir.empty()) dir = qv::net::UserRuntimeDir();
  return dir.empty() ? std::string() : dir + "/" + kPipeName;
}

void SetPipeDirectory(const std::string& dir) {
  std::lock_guard l(gDirMu);
  gDir = dir;
}

int PipeTransact(uint8_t* msg) {
  try {
    PipeConnection c(PipePath());
    c.write(msg, kMessageBytes);
    c.read(msg, kMessageBytes);
    return 0;
  } catch (const PipeError& e) {
    return e.code;
  } catch (...) {
    // Anything else, such as a failed allocation, gets a code that PipeRequest does not retry.
    return kPipeReadFailed;
  }
}

int PipeRequest(uint8_t* msg) {
  // 136 means no connection was made: the message is still the request.
  int rc = PipeTransact(msg);
  // Up to four attempts with three pauses. Other codes are not repeated, since the request may
  // have been sent and the reply may have overwritten part of msg.
  for (int i = 0; i < kRetries && rc == kPipeUnavailable; ++i) {
    qv::dev::SleepMs(kRetryPauseMs);
    rc = PipeTransact(msg);
  }
  return rc == kPipeUnavailable ? kServiceUnavailable : rc;
}

int PipeInit() {
  std::vector<uint8_t> m;
  return Simple(kReqInit, 0, m);
}

int PipeClose() {
  std::vector<uint8_t> m;
  return Simple(kReqClose, 0, m);
}

int PipeOpenSlot(int slot) {
  std::vector<uint8_t> m;
  return Simple(kReqOpenSlot, slot, m);
}

int PipeCloseSlot(int slot) {
  std::vector<uint8_t> m;
  return Simple(kReqCloseSlot, slot, m);
}

int PipeReadImage(int slot, uint8_t* image) {
  std::vector<uint8_t> m;
  const int rc = Simple(kReqReadImage, slot, m);
  // On any other result the caller's buffer stays as it was.
  if (rc == kResultOk) std::memcpy(image, m.data() + kOffImage, dactyr::kFingerImageSize);
  return rc;
}

int PipeReadInfo(uint8_t* record) {
  std::vector<uint8_t> m;
  const int rc = Simple(kReqReadInfo, 0, m);
  if (rc == kResultOk) std::memcpy(record, m.data() + kOffInfo, kInfoBytes);
  return rc;
}

int PipeReadVersion(int slot, char* text) {
  std::vector<uint8_t> m;
  const int rc = Simple(kReqReadVersion, slot, m);
  if (rc == kResultOk) {
    std::memcpy(text, m.data() + kOffVersion, kVersionBytes);
    // The caller's text is a C string of 100 bytes: keep it terminated.
    text[kVersionBytes - 1] = 0;
  }
  return rc;
}

}  // namespace prindle::pipe
