#include "ws_server.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "log.h"
#include "platform/net.h"
#include "ws_protocol.h"

namespace selvane {

using Clock = std::chrono::steady_clock;

// One accepted connection as the acceptor sees it.
struct WsServer::Slot {
  explicit Slot(int f) : fd(f), lastProgress(Clock::now().time_since_epoch().count()) {}
  void Progress() { lastProgress = Clock::now().time_since_epoch().count(); }
  const int fd;
  // When the client last sent bytes (steady clock ticks).
  std::atomic<Clock::rep> lastProgress;
  // Whether the connection's thread is blocked waiting for its client; a
  // thread not yet started or busy with the request is not.
  std::atomic<bool> waiting{false};
  // The upgrade is done: only the frame is missing.
  std::atomic<bool> upgraded{false};
  const Clock::time_point accepted = Clock::now();
  bool dispatched = false;  // guarded by the server's mutex
  bool evicted = false;     // guarded by the server's mutex
};

namespace {

// How long a newcomer waits for busy connection threads to catch up.
constexpr int kCatchUpMs = 100;

int MsUntil(Clock::time_point deadline) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return ms < 0 ? 0 : static_cast<int>(ms);
}

// A socket with the bytes received beyond what has been consumed (the client
// may send its frame in the same segment as the upgrade request). Every
// receive before dispatch ends at the request's deadline.
class Connection {
 public:
  Connection(WsServer::Slot& slot, Clock::time_point deadline) : slot_(slot), deadline_(deadline) {}
  int fd() const { return slot_.fd; }
  std::string& pending() { return pending_; }
  Clock::time_point deadline() const { return deadline_; }
  void EndDeadline() { deadline_ = Clock::time_point::max(); }

  int Limit(int timeoutMs) const {
    if (deadline_ == Clock::time_point::max()) return timeoutMs;
    return std::min(timeoutMs, MsUntil(deadline_));
  }

  bool Readable(int timeoutMs) {
    if (!pending_.empty()) return true;
    slot_.waiting = true;
    bool r = qv::net::WaitReadable(fd(), Limit(timeoutMs)) == 1;
    slot_.waiting = false;
    return r;
  }

  // Up to n bytes: from the pending bytes first, else one receive.
  ssize_t ReadSome(void* dst, size_t n, int timeoutMs) {
    if (!pending_.empty()) {
      size_t k = std::min(n, pending_.size());
      std::memcpy(dst, pending_.data(), k);
      pending_.erase(0, k);
      return static_cast<ssize_t>(k);
    }
    slot_.waiting = true;
    ssize_t r = qv::net::RecvSome(fd(), dst, n, Limit(timeoutMs));
    if (r > 0) slot_.Progress();
    slot_.waiting = false;
    return r;
  }

  // Exactly n bytes before the deadline.
  bool ReadExact(uint8_t* dst, size_t n) {
    while (n > 0) {
      ssize_t r = ReadSome(dst, n, MsUntil(deadline_));
      if (r <= 0) return false;
      dst += r;
      n -= static_cast<size_t>(r);
    }
    return true;
  }

 private:
  WsServer::Slot& slot_;
  Clock::time_point deadline_;
  std::string pending_;
};

// -1 receive failure, -2 send failure, -3 refused; 0 done.
int WebSocketHandshake(Connection& c, const ServerOptions& o) {
  std::string request;
  size_t end;
  for (;;) {
    end = request.find("\r\n\r\n");
    if (end != std::string::npos) break;
    if (request.size() >= o.maxHandshakeBytes) {
      WriteLog("握手，请求头过长:%zu", request.size());
      return -1;
    }
    char buf[1024];
    size_t want = std::min(sizeof buf, o.maxHandshakeBytes - request.size());
    // Nothing at all yet: the short limit for the first bytes.
    int wait = request.empty() ? o.firstBytesTimeoutMs : MsUntil(c.deadline());
    ssize_t r = c.ReadSome(buf, want, wait);
    if (r <= 0) {
      WriteLog("握手，接收数据错误.");
      return -1;
    }
    request.append(buf, static_cast<size_t>(r));
  }
  c.pending() = request.substr(end + 4);
  request.resize(end + 4);
  WriteLog("buffer:%s", RedactForLog(request).c_str());

  UpgradeRequest up = ParseUpgradeRequest(request);
  if (!up.hasKey) {
    WriteLog("握手，未找到Sec-WebSocket-Key.");
    return -1;
  }
  if (up.hasOrigin && !o.origins.Allows(up.origin)) {
    WriteLog("拒绝来源:%s", LogSafe(up.origin, 200).c_str());
    return -3;
  }
  WriteLog("key1:%s", LogSafe(up.keyLine).c_str());
  WriteLog("key2:%s%s", LogSafe(up.keyLine).c_str(), kWebSocketGuid);
  std::string accept = AcceptValue(up.key);
  WriteLog("key3:%s", accept.c_str());
  std::string response = HandshakeResponse(accept);
  WriteLog("rsp head:%s", LogSafe(response).c_str());
  if (!qv::net::SendAll(c.fd(), response.data(), response.size(), o.sendTimeoutMs)) {
    WriteLog("握手，发送数据错误.");
    return -2;
  }
  return 0;
}

// 0, or -1 after logging the step that failed. The masking key is read only
// for a masked frame.
int ReadFrameHeader(Connection& c, FrameHeader& h) {
  uint8_t b[8];
  if (!c.ReadExact(b, 1)) {
    WriteLog("接受贞头，接收fin错误.");
    return -1;
  }
  h.fin = (b[0] & kFinBit) ? 1 : 0;
  h.rsv = static_cast<uint8_t>((b[0] & kReservedBits) >> 4);
  h.opcode = b[0] & 0x0F;
  if (!c.ReadExact(b, 1)) {
    WriteLog("接受贞头，接收mask错误.");
    return -1;
  }
  h.mask = (b[0] & kMaskBit) ? 1 : 0;
  h.payloadLength = b[0] & 0x7F;
  if (h.payloadLength == kLength16 || h.payloadLength == kLength64) {
    size_t n = h.payloadLength == kLength16 ? 2 : 8;
    if (!c.ReadExact(b, n)) {
      WriteLog("接受贞头，接收extern_len错误.");
      return -1;
    }
    h.payloadLength = 0;
    for (size_t i = 0; i < n; ++i) h.payloadLength = (h.payloadLength << 8) | b[i];
  }
  if (h.mask && !c.ReadExact(h.maskingKey, 4)) {
    WriteLog("接受贞头，接收masking_key错误.");
    return -1;
  }
  return 0;
}

// Whether the frame is one the exchange can take as its request.
bool AcceptableFrame(const FrameHeader& h) {
  // No extension is ever agreed, so a reserved bit fails the connection.
  if (h.rsv != 0) {
    WriteLog("接受贞头，保留位不为零:rsv=%d", h.rsv);
    return false;
  }
  if (h.opcode == kOpClose) return false;  // the client closed before asking
  if (!h.mask) {
    WriteLog("接受贞头，帧未加掩码.");
    return false;
  }
  if (!h.fin || (h.opcode != kOpText && h.opcode != kOpBinary)) {
    WriteLog("接受贞头，不支持的帧:fin=%d,opcode=%d", h.fin, h.opcode);
    return false;
  }
  if (h.payloadLength > kMaxPayload) {
    WriteLog("接受贞头，数据长度超限:%llu", static_cast<unsigned long long>(h.payloadLength));
    return false;
  }
  return true;
}

std::string LengthNote(size_t size) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "<%zu bytes>", size);
  return buf;
}

// A page's own text reaches the log only as a length: a command name only
// when it is one of ours, data only when it is a path.
std::string RequestForLog(const Request& r) {
  std::string_view name = CommandName(r.command);
  std::string s = name.empty() ? LengthNote(r.command.size()) : std::string(name);
  s += '|';
  s += std::to_string(r.integer);
  s += '|';
  if (DataIsPath(r.command))
    s += LogSafe(r.data);
  else
    s += LengthNote(r.data.size());
  return s;
}

}  // namespace

WsServer::WsServer(ServerOptions options, RequestHandler handler)
    : options_(std::move(options)), handler_(std::move(handler)) {
  if (!handler_) handler_ = [](const Request& r, std::string& reply) { return DispatchCommand(r, reply); };
}

WsServer::~WsServer() { Stop(); }

bool WsServer::Start() {
  listenFd_ = qv::net::ListenTcp(options_.bindAddress.c_str(), options_.port, options_.socketBufferBytes,
                                 options_.backlog);
  if (listenFd_ < 0) return false;
  port_ = qv::net::LocalPort(listenFd_);
  stop_ = false;
  acceptor_ = std::thread([this] { AcceptLoop(); });
  return true;
}

void WsServer::Stop() {
  stop_ = true;
  if (acceptor_.joinable()) acceptor_.join();
  if (listenFd_ >= 0) {
    qv::net::Close(listenFd_);
    listenFd_ = -1;
  }
  std::unique_lock<std::mutex> lock(mutex_);
  for (auto& s : slots_)
    if (!s->dispatched) qv::net::ShutdownBoth(s->fd);
  done_.wait(lock, [this] { return threads_ == 0; });
}

int WsServer::ActiveConnections() {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<int>(slots_.size());
}

bool WsServer::MakeRoom(std::unique_lock<std::mutex>& lock) {
  // The victim is the connection that has waited longest for its client,
  // among those still in their upgrade if there are any (a browser sends the
  // upgrade at once). One whose thread has not looked at it yet, is busy with
  // it, or has bytes waiting unread is keeping up: the server is the slow one
  // there, and a request queued behind a flood of connections must not be
  // displaced. Such threads get a moment to catch up before the newcomer is
  // refused.
  const auto giveUp = Clock::now() + std::chrono::milliseconds(kCatchUpMs);
  for (;;) {
    if (static_cast<int>(slots_.size()) < options_.maxConnections) return true;
    std::shared_ptr<Slot> victim;
    bool catchingUp = false;
    for (auto& s : slots_) {
      if (s->dispatched) continue;
      if (!s->waiting || qv::net::HasPendingBytes(s->fd)) {
        catchingUp = true;
        continue;
      }
      if (!victim || std::pair(s->upgraded.load(), s->lastProgress.load()) <
                         std::pair(victim->upgraded.load(), victim->lastProgress.load()))
        victim = s;
    }
    if (victim) {
      auto idle = Clock::now().time_since_epoch().count() - victim->lastProgress.load();
      WriteLog("连接数已满(%d)，关闭等待客户端最久的连接(%lld ms)", options_.maxConnections,
               static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::duration(idle)).count()));
      victim->evicted = true;
      qv::net::ShutdownBoth(victim->fd);
      slots_.erase(std::find(slots_.begin(), slots_.end(), victim));
      return true;
    }
    if (!catchingUp || Clock::now() >= giveUp || stop_) break;
    lock.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    lock.lock();
  }
  WriteLog("连接数已满(%d)，关闭新连接", options_.maxConnections);
  return false;
}

void WsServer::AcceptLoop() {
  while (!stop_) {
    if (qv::net::WaitReadable(listenFd_, options_.acceptWaitMs) != 1) continue;
    int fd = qv::net::Accept(listenFd_);
    if (fd < 0) {
      // Out of descriptors: the listener stays readable, so do not spin.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
        std::this_thread::sleep_for(std::chrono::milliseconds(options_.acceptWaitMs));
      continue;
    }
    auto slot = std::make_shared<Slot>(fd);
    {
      std::unique_lock<std::mutex> lock(mutex_);
      if (!MakeRoom(lock)) {
        qv::net::Close(fd);
        continue;
      }
      slots_.push_back(slot);
      ++threads_;
    }
    try {
      std::thread([this, slot] {
        Serve(slot);
        Release(slot);
      }).detach();
    } catch (const std::system_error&) {
      WriteLog("创建连接线程失败");
      Release(slot);
    }
  }
}

void WsServer::Release(const std::shared_ptr<Slot>& slot) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = std::find(slots_.begin(), slots_.end(), slot);
  if (it != slots_.end()) slots_.erase(it);
  // Closed only once no one else can use the descriptor's number.
  qv::net::Close(slot->fd);
  --threads_;
  done_.notify_all();
}

bool WsServer::EnterDispatch(Slot& slot) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (slot.evicted) return false;
  slot.dispatched = true;
  return true;
}

void WsServer::Serve(const std::shared_ptr<Slot>& slot) {
  const ServerOptions& o = options_;
  const int fd = slot->fd;
  Connection c(*slot, slot->accepted + std::chrono::milliseconds(o.requestTimeoutMs));

  if (WebSocketHandshake(c, o) != 0) return;
  slot->upgraded = true;
  if (!c.Readable(o.requestWaitMs)) {
    WriteLog("等待驱动指纹仪数据超时");
    return;
  }
  FrameHeader h;
  if (ReadFrameHeader(c, h) != 0 || !AcceptableFrame(h)) return;

  // Grown as bytes arrive: an announced length costs nothing until it is sent.
  std::vector<uint8_t> payload;
  while (payload.size() < h.payloadLength) {
    uint8_t piece[1024];
    size_t want = std::min<size_t>(sizeof piece, h.payloadLength - payload.size());
    ssize_t r = c.ReadSome(piece, want, MsUntil(c.deadline()));
    if (r <= 0) {
      WriteLog("接受客户端数据错误");
      return;
    }
    payload.insert(payload.end(), piece, piece + r);
  }
  Unmask(payload.data(), payload.size(), h.maskingKey);
  // The payload is text up to its first zero byte.
  const char* text0 = reinterpret_cast<const char*>(payload.data());
  std::string_view text(text0, strnlen(text0, payload.size()));

  Request request;
  if (ParseRequest(text, request) != 0) {
    WriteLog("接收客户端数据:%llu[<%zu bytes>]", static_cast<unsigned long long>(h.payloadLength), text.size());
    WriteLog("解析payload数据错误");
    return;
  }
  WriteLog("接收客户端数据:%llu[%s]", static_cast<unsigned long long>(h.payloadLength), RequestForLog(request).c_str());
  std::vector<uint8_t>().swap(payload);
  if (!EnterDispatch(*slot)) return;
  c.EndDeadline();

  std::string replyData;
  int result = handler_(request, replyData);
  std::string reply = FormatReply(result, replyData);
  std::string().swap(replyData);

  uint8_t header[10];
  size_t hn = EncodeFrameHeader(header, kOpText, reply.size());
  reply.insert(0, reinterpret_cast<const char*>(header), hn);
  if (!qv::net::SendAll(fd, reply.data(), reply.size(), o.sendTimeoutMs)) {
    WriteLog("发送头错误。");
    return;
  }
  std::string().swap(reply);

  if (!c.Readable(o.closeWaitMs)) {
    WriteLog("等待客户端发起关闭请求超时");
    return;
  }
  uint8_t closeBuf[1024];
  c.ReadSome(closeBuf, sizeof closeBuf, 0);
  static const uint8_t kClose[2] = {kFinBit | kOpClose, 0x00};
  if (!qv::net::SendAll(fd, kClose, sizeof kClose, o.sendTimeoutMs)) WriteLog("发送头错误。");
  // Closing with unread bytes would reset the connection and could destroy
  // the answer before the page reads it: end our side, drain briefly.
  qv::net::ShutdownWrite(fd);
  const auto drainEnd = Clock::now() + std::chrono::milliseconds(100);
  while (qv::net::RecvSome(fd, closeBuf, sizeof closeBuf, MsUntil(drainEnd)) > 0) {
  }
}

}  // namespace selvane
