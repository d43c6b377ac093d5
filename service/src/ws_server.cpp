#include "ws_server.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "log.h"
#include "platform/net.h"
#include "ws_protocol.h"

namespace selvane {
namespace {

using Clock = std::chrono::steady_clock;

int MsUntil(Clock::time_point deadline) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return ms < 0 ? 0 : static_cast<int>(ms);
}

// A socket with the bytes received beyond what has been consumed (the client
// may send its frame in the same segment as the upgrade request).
class Connection {
 public:
  explicit Connection(int fd) : fd_(fd) {}
  int fd() const { return fd_; }
  std::string& pending() { return pending_; }

  bool Readable(int timeoutMs) { return !pending_.empty() || qv::net::WaitReadable(fd_, timeoutMs) == 1; }

  // Up to n bytes: from the pending bytes first, else one receive.
  ssize_t ReadSome(uint8_t* dst, size_t n, int timeoutMs) {
    if (!pending_.empty()) {
      size_t k = std::min(n, pending_.size());
      std::memcpy(dst, pending_.data(), k);
      pending_.erase(0, k);
      return static_cast<ssize_t>(k);
    }
    return qv::net::RecvSome(fd_, dst, n, timeoutMs);
  }

  // Exactly n bytes, each receive waiting at most timeoutMs.
  bool ReadExact(uint8_t* dst, size_t n, int timeoutMs) {
    while (n > 0) {
      ssize_t r = ReadSome(dst, n, timeoutMs);
      if (r <= 0) return false;
      dst += r;
      n -= static_cast<size_t>(r);
    }
    return true;
  }

 private:
  int fd_;
  std::string pending_;
};

// -1 receive failure, -2 send failure, -3 refused; 0 done.
int WebSocketHandshake(Connection& c, const ServerOptions& o) {
  std::string request;
  const auto deadline = Clock::now() + std::chrono::milliseconds(o.handshakeTimeoutMs);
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
    ssize_t r = qv::net::RecvSome(c.fd(), buf, want, MsUntil(deadline));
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
int ReadFrameHeader(Connection& c, FrameHeader& h, int timeoutMs) {
  uint8_t b[8];
  if (!c.ReadExact(b, 1, timeoutMs)) {
    WriteLog("接受贞头，接收fin错误.");
    return -1;
  }
  h.fin = b[0] >> 7;
  h.opcode = b[0] & 0x0F;
  if (!c.ReadExact(b, 1, timeoutMs)) {
    WriteLog("接受贞头，接收mask错误.");
    return -1;
  }
  h.mask = b[0] >> 7;
  h.payloadLength = b[0] & 0x7F;
  if (h.payloadLength == 126 || h.payloadLength == 127) {
    size_t n = h.payloadLength == 126 ? 2 : 8;
    if (!c.ReadExact(b, n, timeoutMs)) {
      WriteLog("接受贞头，接收extern_len错误.");
      return -1;
    }
    h.payloadLength = 0;
    for (size_t i = 0; i < n; ++i) h.payloadLength = (h.payloadLength << 8) | b[i];
  }
  if (h.mask && !c.ReadExact(h.maskingKey, 4, timeoutMs)) {
    WriteLog("接受贞头，接收masking_key错误.");
    return -1;
  }
  return 0;
}

// Whether the frame is one the exchange can take as its request.
bool AcceptableFrame(const FrameHeader& h) {
  if (h.opcode == 8) return false;  // the client closed before asking
  if (!h.mask) {
    WriteLog("接受贞头，帧未加掩码.");
    return false;
  }
  if (!h.fin || (h.opcode != 1 && h.opcode != 2)) {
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

std::string RequestForLog(const Request& r) {
  std::string s = LogSafe(r.command, 40) + "|" + std::to_string(r.integer) + "|";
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
  std::unique_lock<std::mutex> lock(doneMutex_);
  done_.wait(lock, [this] { return active_.load() == 0; });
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
    if (active_.load() >= options_.maxConnections) {
      WriteLog("连接数已满(%d)，关闭新连接", options_.maxConnections);
      qv::net::Close(fd);
      continue;
    }
    ++active_;
    try {
      std::thread([this, fd] {
        ServeConnection(fd);
        std::lock_guard<std::mutex> lock(doneMutex_);
        --active_;
        done_.notify_all();
      }).detach();
    } catch (const std::system_error&) {
      WriteLog("创建连接线程失败");
      qv::net::Close(fd);
      std::lock_guard<std::mutex> lock(doneMutex_);
      --active_;
      done_.notify_all();
    }
  }
}

void WsServer::ServeConnection(int fd) {
  Connection c(fd);
  const ServerOptions& o = options_;
  auto finish = [&] { qv::net::Close(fd); };

  if (WebSocketHandshake(c, o) != 0) return finish();
  if (!c.Readable(o.requestWaitMs)) {
    WriteLog("等待驱动指纹仪数据超时");
    return finish();
  }
  FrameHeader h;
  if (ReadFrameHeader(c, h, o.receiveTimeoutMs) != 0 || !AcceptableFrame(h)) return finish();

  std::vector<uint8_t> payload(static_cast<size_t>(h.payloadLength) + 1, 0);
  size_t got = 0;
  while (got < h.payloadLength) {
    size_t want = std::min<size_t>(1024, h.payloadLength - got);
    ssize_t r = c.ReadSome(payload.data() + got, want, o.receiveTimeoutMs);
    if (r <= 0) {
      WriteLog("接受客户端数据错误");
      return finish();
    }
    got += static_cast<size_t>(r);
  }
  Unmask(payload.data(), got, h.maskingKey);
  // The payload is text up to its first zero byte.
  std::string_view text(reinterpret_cast<const char*>(payload.data()), strnlen(reinterpret_cast<const char*>(payload.data()), got));

  Request request;
  if (ParseRequest(text, request) != 0) {
    WriteLog("接收客户端数据:%llu[<%zu bytes>]", static_cast<unsigned long long>(h.payloadLength), text.size());
    WriteLog("解析payload数据错误");
    return finish();
  }
  WriteLog("接收客户端数据:%llu[%s]", static_cast<unsigned long long>(h.payloadLength), RequestForLog(request).c_str());
  std::vector<uint8_t>().swap(payload);

  std::string replyData;
  int result = handler_(request, replyData);
  std::string reply = FormatReply(result, replyData);
  std::string().swap(replyData);

  uint8_t header[10];
  size_t hn = EncodeFrameHeader(header, 1, reply.size());
  reply.insert(0, reinterpret_cast<const char*>(header), hn);
  if (!qv::net::SendAll(fd, reply.data(), reply.size(), o.sendTimeoutMs)) {
    WriteLog("发送头错误。");
    return finish();
  }
  std::string().swap(reply);

  if (!c.Readable(o.closeWaitMs)) {
    WriteLog("等待客户端发起关闭请求超时");
    return finish();
  }
  uint8_t closeBuf[1024];
  c.ReadSome(closeBuf, sizeof closeBuf, 0);
  static const uint8_t kClose[2] = {0x88, 0x00};
  if (!qv::net::SendAll(fd, kClose, sizeof kClose, o.sendTimeoutMs)) WriteLog("发送头错误。");
  // Closing with unread bytes would reset the connection and could destroy
  // the answer before the page reads it: end our side, drain briefly.
  qv::net::ShutdownWrite(fd);
  const auto drainEnd = Clock::now() + std::chrono::milliseconds(100);
  while (qv::net::RecvSome(fd, closeBuf, sizeof closeBuf, MsUntil(drainEnd)) > 0) {
  }
  finish();
}

}  // namespace selvane
