/*
 * Serves reader requests over a local socket, one message per connection. The run loop accepts a
 * peer, serveOne receives a fixed-size message, Answer overwrites parts of that same buffer with
 * the result, and the buffer goes back whole. start() must succeed before run(), and the stop flag
 * is looked at only between connections.
 */
#include "driver_service.h"

#include <unistd.h>

#include <cstring>
#include <vector>

#include "driver_pipe.h"
#include "fallback_reader.h"
#include "platform/device.h"
#include "platform/local_socket.h"
#include "platform/net.h"

namespace fpservice {

namespace pipe = prindle::pipe;
namespace fb = prindle::fb;

namespace {
constexpr int kRequestWaitMs = 5000;
constexpr int kPollMs = 100;
constexpr int kUnknownRequest = -1;
}  // namespace

void Answer(uint8_t* msg) {
  const uint32_t code = pipe::Get32(msg, pipe::kOffCode);
  const int slot = static_cast<int32_t>(pipe::Get32(msg, pipe::kOffSlot));
  // A code without a case below keeps this value, so the peer still gets a reply.
  int result = kUnknownRequest;
  switch (code) {
    case pipe::kReqInit: result = fb::InitFallbackTable(); break;
    case pipe::kReqClose: result = fb::ResetFallbackTable(); break;
    case pipe::kReqOpenSlot: result = fb::OpenSlotEntry(slot); break;
    case pipe::kReqCloseSlot: result = fb::CloseSlotEntry(slot); break;
    case pipe::kReqReadImage: result = fb::ReadSlotImage(slot, msg + pipe::kOffImage); break;
    case pipe::kReqReadInfo: result = fb::ReadDirectInfo(msg + pipe::kOffInfo); break;
    case pipe::kReqReadVersion: {
      // The zeroed buffer is one byte larger than the message field. At most kVersionBytes - 1
      // bytes are copied and the last is set to 0, so a longer text is cut but still terminated.
      char text[pipe::kVersionBytes + 1] = {};
      result = fb::VersionAtSlot(slot, text);
      std::memcpy(msg + pipe::kOffVersion, text, pipe::kVersionBytes - 1);
      msg[pipe::kOffVersion + pipe::kVersionBytes - 1] = 0;
      break;
    }
    default: break;
  }
  pipe::Put32(msg, pipe::kOffResult, static_cast<uint32_t>(result));
}

DriverService::~DriverService() {
  // The socket file is removed only if this object was listening, so a failed start leaves the
  // path alone.
  if (listenFd_ >= 0) {
    qv::net::Close(listenFd_);
    ::unlink(path_.c_str());
  }
}

bool DriverService::start() {
  listenFd_ = qv::net::ListenLocal(path_, 8);
  return listenFd_ >= 0;
}

void DriverService::run(int64_t maxMs) {
  const int64_t start = qv::dev::SteadyMs();
  while (!stop_ && (maxMs == 0 || qv::dev::SteadyMs() - start < maxMs)) {
    // The short wait lets an idle loop notice stop() or the maxMs limit within about 100 ms.
    if (qv::net::WaitReadable(listenFd_, kPollMs) != 1) continue;
    const int fd = qv::net::Accept(listenFd_);
    if (fd < 0) continue;
    // Only this user's own programs are served.
    if (qv::net::PeerIsOwnUser(fd)) serveOne(fd);
    qv::net::Close(fd);
  }
}

void DriverService::serveOne(int fd) {
  std::vector<uint8_t> msg(pipe::kMessageBytes);
  // A request that does not arrive whole gets no answer; run() just closes the connection.
  if (!qv::net::RecvAll(fd, msg.data(), msg.size(), kRequestWaitMs)) return;
  Answer(msg.data());
  qv::net::SendAll(fd, msg.data(), msg.size(), kRequestWaitMs);
}

}  // namespace fpservice
