#include "ws_server.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "log.h"
#include "platform/net.h"
#include "platform/process.h"
#include "ws_protocol.h"

namespace selvane {

// One accepted connection as the acceptor sees it.
struct WsServer::Slot {
  Slot(int f, Clock::time_point a) : fd(f), accepted(a), seated(Clock::now()) {}
  // The upgrade is done: from now on the frame's bytes count.
  void StartFrame(Clock::time_point at, uint64_t bytes) {
    frameBytes = bytes;
    frameStart = at.time_since_epoch().count();
  }
  // Whether the client is behind what the limits allow for its stage: its
  // upgrade still not whole when it should have come at once, or its frame
  // (see FramePastLimits).
  bool PastLimits(Clock::time_point now, const ServerOptions& o) const {
    if (frameStart == 0) return now - accepted > std::chrono::milliseconds(o.firstBytesTimeoutMs);
    return FramePastLimits(now, Upgraded(), frameBytes, o);
  }
  // When a frame begun at `start`, with `bytes` of it come, falls behind
  // bytesPerSecond beyond `pause`.
  static Clock::time_point FrameDue(Clock::time_point start, uint64_t bytes, int bytesPerSecond,
                                    Clock::duration pause) {
    return start + pause + std::chrono::milliseconds(bytes * 1000 / static_cast<uint64_t>(bytesPerSecond));
  }
  // Whether such a frame is behind the minimum rate beyond the lag a slot
  // allows.
  static bool FrameBehind(Clock::time_point now, Clock::time_point start, uint64_t bytes, const ServerOptions& o) {
    return o.minFrameBytesPerSecond > 0 && now > FrameDue(start, bytes, o.minFrameBytesPerSecond, kFrameLag);
  }
  // The request's deadline `fixed`, moved on while such a frame keeps coming
  // at bytesPerSecond (0: it is not counted).
  static Clock::time_point RequestDeadline(Clock::time_point fixed, Clock::time_point start, uint64_t bytes,
                                           int bytesPerSecond) {
    if (bytesPerSecond <= 0) return fixed;
    return std::max(fixed, FrameDue(start, bytes, bytesPerSecond, kFramePause));
  }
  Clock::time_point Upgraded() const { return Clock::time_point(Clock::duration(frameStart.load())); }
  const int fd;
  const Clock::time_point accepted;
  const Clock::time_point seated;
  // Whether the connection's thread is blocked waiting for its client, with
  // all it has received handled; a thread not yet started or busy with the
  // request is not.
  std::atomic<bool> waiting{false};
  // When the upgrade was done (steady clock ticks; 0: not yet) and the
  // frame's bytes received since.
  std::atomic<Clock::rep> frameStart{0};
  std::atomic<uint64_t> frameBytes{0};
  // Bytes of the frame received with the upgrade, handed over with the
  // connection when it waits for its frame without a slot and back.
  std::string pending;
  bool dispatched = false;  // guarded by the server's mutex
  bool evicted = false;     // guarded by the server's mutex

  // A client sending its frame may pause this long on top of its rate before
  // its request's deadline.
  static constexpr auto kFramePause = std::chrono::milliseconds(1000);
  // A slot is kept from others only this long behind the rate: a browser
  // sends its frame whole as soon as the upgrade is answered (a client slow
  // to send it waits for it without a slot), and the bytes of a large frame
  // earn it their time.
  static constexpr auto kFrameLag = std::chrono::milliseconds(200);
};

bool FramePastLimits(Clock::time_point now, Clock::time_point upgraded, uint64_t frameBytes,
                     const ServerOptions& o) {
  if (frameBytes == 0) return now - upgraded > std::chrono::milliseconds(o.requestWaitMs);
  return WsServer::Slot::FrameBehind(now, upgraded, frameBytes, o);
}

// A connection accepted but not yet given a slot, or upgraded and waiting
// without one for its frame.
struct WsServer::Newcomer {
  int fd;
  Clock::time_point accepted;
  bool hasBytes = false;  // something came (or the client closed)
  bool whole = false;     // the whole upgrade request (upgraded: frame) has come
  Clock::time_point upgraded{};  // when its upgrade was answered; epoch: not yet
  uint64_t frameBytes = 0;       // upgraded: its frame's bytes come so far
  std::string pending{};         // upgraded: those of them already received
  bool Upgraded() const { return upgraded != Clock::time_point{}; }
};

namespace {

// A newcomer that has sent nothing this long gives way to others when the
// room is full.
constexpr auto kSettle = std::chrono::milliseconds(250);
// An upgraded connection keeps its slot only once its whole frame, or this
// much of a larger one (a second at the minimum rate), has come, however and
// whenever its first bytes came; until then it waits for it without a slot.
// A browser sends its frame at once, so it is given this long.
constexpr auto kFrameAtOnce = std::chrono::milliseconds(10);
constexpr size_t kFrameSeatBytes = 64 * 1024;
// How often newcomers with bytes look for a free slot, and how often the
// time limits of the others are checked.
constexpr int kSeatRecheckMs = 20;
constexpr int kNewcomerRecheckMs = 50;
// Longer than a browser takes for a whole request on a loaded machine: a
// client within the limits keeps its slot this long.
constexpr auto kLongRequest = std::chrono::milliseconds(1000);
// An accepted upgrade is logged up to the size a browser's takes; a refused
// origin in part.
constexpr size_t kLoggedUpgradeBytes = 1024;
constexpr size_t kLoggedOriginBytes = 100;
// Newcomers taken from the listen queue in one round.
constexpr int kAcceptBatch = 256;
// How long every connection must have ended before freed memory is trimmed.
constexpr auto kIdleBeforeTrim = std::chrono::milliseconds(1000);
// The payload is received in pieces of this size.
constexpr size_t kReceivePiece = 1024;

// The size of the frame that begins with the n bytes at b, header included;
// 0 while its header is not whole.
uint64_t FrameSize(const uint8_t* b, size_t n) {
  if (n < 2) return 0;
  const size_t ext = (b[1] & 0x7F) == kLength16 ? 2 : (b[1] & 0x7F) == kLength64 ? 8 : 0;
  const size_t header = 2 + ext + ((b[1] & kMaskBit) ? 4 : 0);
  if (n < header) return 0;
  uint64_t length = b[1] & 0x7F;
  if (ext) {
    length = 0;
    for (size_t i = 0; i < ext; ++i) length = (length << 8) | b[2 + i];
  }
  // One that cannot be taken is refused as soon as its header has come.
  return length > kMaxPayload ? header : header + length;
}

// Whether the frame that begins with the n bytes at b may be served: whole,
// or with enough of itself come.
bool FrameReady(const uint8_t* b, size_t n) {
  if (n >= kFrameSeatBytes) return true;
  const uint64_t size = FrameSize(b, n);
  return size != 0 && n >= size;
}

// Up to n of the frame's bytes at hand, without consuming them: those
// received already, then those waiting in the socket; peeked is the socket's
// Peek result (-1 when not looked at).
size_t BytesAtHand(const std::string& pending, int fd, uint8_t* dst, size_t n, ssize_t& peeked) {
  size_t k = std::min(n, pending.size());
  std::memcpy(dst, pending.data(), k);
  peeked = -1;
  if (k < n) {
    peeked = qv::net::Peek(fd, dst + k, n - k);
    if (peeked > 0) k += static_cast<size_t>(peeked);
  }
  return k;
}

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
  // The request's deadline; a frame that keeps coming at the minimum rate
  // moves it on.
  Clock::time_point deadline() const {
    return WsServer::Slot::RequestDeadline(deadline_, slot_.Upgraded(), slot_.frameBytes, frameRate_);
  }
  // From `at` (when the upgrade was answered) on the frame's bytes count at
  // bytesPerSecond.
  void StartFrame(int bytesPerSecond, Clock::time_point at) {
    frameRate_ = bytesPerSecond;
    slot_.StartFrame(at, pending_.size());
  }
  void EndDeadline() {
    deadline_ = Clock::time_point::max();
    frameRate_ = 0;
  }

  int Limit(int timeoutMs) const {
    if (deadline_ == Clock::time_point::max()) return timeoutMs;
    return std::min(timeoutMs, MsUntil(deadline()));
  }

  // Whether the frame may be served with what has come (see FrameReady).
  bool FrameAtHand() const {
    uint8_t head[14];
    ssize_t peeked;
    const size_t n = BytesAtHand(pending_, fd(), head, sizeof head, peeked);
    if (FrameReady(head, n)) return true;
    const uint64_t size = FrameSize(head, n);
    if (size == 0) return false;
    // Its header has come: look at as much of it as decides.
    std::vector<uint8_t> buf(static_cast<size_t>(std::min<uint64_t>(size, kFrameSeatBytes)));
    return FrameReady(buf.data(), BytesAtHand(pending_, fd(), buf.data(), buf.size(), peeked));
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
    // Bytes are taken from the socket only while not marked waiting: what
    // the thread has taken, it has not handled yet.
    const auto end = Clock::now() + std::chrono::milliseconds(Limit(timeoutMs));
    for (;;) {
      ssize_t r = qv::net::RecvNow(fd(), dst, n);
      if (r > 0) slot_.frameBytes += static_cast<uint64_t>(r);
      if (r != -2) return r;
      slot_.waiting = true;
      int w = qv::net::WaitReadable(fd(), MsUntil(end));
      slot_.waiting = false;
      if (w != 1) return w == 0 ? -2 : -1;
    }
  }

  // Exactly n bytes before the deadline.
  bool ReadExact(uint8_t* dst, size_t n) {
    while (n > 0) {
      ssize_t r = ReadSome(dst, n, MsUntil(deadline()));
      if (r <= 0) return false;
      dst += r;
      n -= static_cast<size_t>(r);
    }
    return true;
  }

 private:
  WsServer::Slot& slot_;
  Clock::time_point deadline_;
  int frameRate_ = 0;  // 0: the deadline is fixed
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

  // Anyone, a page of any site too, can have an upgrade refused: each costs
  // the log one short line.
  UpgradeRequest up = ParseUpgradeRequest(request);
  if (!up.hasKey) {
    WriteLog("握手，未找到Sec-WebSocket-Key.");
    return -1;
  }
  if (up.hasOrigin && !o.origins.Allows(up.origin)) {
    WriteLog("拒绝来源:%s", LogSafe(up.origin, kLoggedOriginBytes).c_str());
    return -3;
  }
  WriteLog("buffer:%s", LogSafe(RedactForLog(request), kLoggedUpgradeBytes).c_str());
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

bool WsServer::Displace() {
  // Only a connection whose thread waits for its client with nothing unread
  // may go: one with bytes waiting, or whose thread has not looked yet, is
  // kept back by the server, not by its client. A client past what the
  // limits allow for its stage goes first, whatever its last byte; one within
  // them only when none is past them, and only once it has held its slot
  // longer than a browser's request takes. Of either, the one connected
  // longest.
  const auto now = Clock::now();
  std::shared_ptr<Slot> past, within;
  bool anyPast = false;
  for (auto& s : slots_) {
    if (s->dispatched) continue;
    const bool isPast = s->PastLimits(now, options_);
    anyPast = anyPast || isPast;
    // Unread bytes first: a thread still waiting after that has taken none.
    if (qv::net::HasPendingBytes(s->fd) || !s->waiting) continue;
    auto& pick = isPast ? past : within;
    if (!isPast && s->seated > now - kLongRequest) continue;
    if (!pick || s->accepted < pick->accepted) pick = s;
  }
  std::shared_ptr<Slot> victim = past ? past : anyPast ? nullptr : within;
  if (!victim) return false;
  auto held = std::chrono::duration_cast<std::chrono::milliseconds>(now - victim->seated);
  WriteLog("连接数已满(%d)，关闭%s的连接(%lld ms)", options_.maxConnections, past ? "超出时限" : "占用最久",
           static_cast<long long>(held.count()));
  victim->evicted = true;
  qv::net::ShutdownBoth(victim->fd);
  slots_.erase(std::find(slots_.begin(), slots_.end(), victim));
  return true;
}

void WsServer::AcceptNewcomers(std::vector<Newcomer>& newcomers) {
  const auto now = Clock::now();
  for (int i = 0; i < kAcceptBatch && !stop_; ++i) {
    if (static_cast<int>(newcomers.size()) >= options_.maxNewcomers) {
      // Full: the oldest past what the limits allow for its stage gives way
      // (still in its upgrade past the time to send it, its frame not begun
      // within the request wait, or begun and behind the minimum rate beyond
      // a slot's lag), else the oldest newcomer that has sent nothing for a
      // while; else the rest wait in the listen queue. Bytes that came but
      // were not yet looked at are judged once looked at: a frame that just
      // came is never taken for one that has not begun.
      const auto upgradeDue = now - std::chrono::milliseconds(options_.firstBytesTimeoutMs);
      auto late = std::find_if(newcomers.begin(), newcomers.end(), [&](const Newcomer& n) {
        if (n.Upgraded()) {
          if (n.whole || (n.hasBytes && n.frameBytes == 0)) return false;
          return FramePastLimits(now, n.upgraded, n.frameBytes, options_);
        }
        return n.hasBytes && !n.whole && n.accepted < upgradeDue;
      });
      if (late == newcomers.end())
        late = std::find_if(newcomers.begin(), newcomers.end(),
                            [&](const Newcomer& n) { return !n.Upgraded() && !n.hasBytes && n.accepted <= now - kSettle; });
      if (late == newcomers.end()) return;
      qv::net::Close(late->fd);
      newcomers.erase(late);
    }
    if (qv::net::WaitReadable(listenFd_, 0) != 1) return;
    int fd = qv::net::Accept(listenFd_);
    if (fd < 0) {
      // Out of descriptors: the listener stays readable, so do not spin.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
        std::this_thread::sleep_for(std::chrono::milliseconds(options_.acceptWaitMs));
      return;
    }
    // A browser's upgrade is often there already: seated in this round.
    newcomers.push_back({fd, Clock::now(), qv::net::HasPendingBytes(fd)});
  }
}

void WsServer::CheckNewcomers(std::vector<Newcomer>& newcomers) {
  const auto now = Clock::now();
  std::vector<char> head(options_.maxHandshakeBytes);
  std::vector<uint8_t> frame(kFrameSeatBytes);
  auto gone = [&](Newcomer& n) {
    if (n.Upgraded()) {
      // The same limits as with a slot: its frame begins within the request
      // wait and comes before the request's deadline.
      bool closed = false;
      if (n.hasBytes && !n.whole) {
        ssize_t r;
        const size_t got = BytesAtHand(n.pending, n.fd, frame.data(), frame.size(), r);
        n.frameBytes = got;
        n.whole = FrameReady(frame.data(), got);
        // A frame that can no longer be whole frees the room at once.
        closed = !n.whole && (r == 0 || r < -1 || qv::net::PeerDoneSending(n.fd));
      }
      const bool silent = !n.hasBytes && now - n.upgraded >= std::chrono::milliseconds(options_.requestWaitMs);
      const auto deadline = Slot::RequestDeadline(n.accepted + std::chrono::milliseconds(options_.requestTimeoutMs),
                                                  n.upgraded, n.frameBytes, options_.minFrameBytesPerSecond);
      if (!closed && !silent && now < deadline) return false;
      WriteLog(silent ? "等待驱动指纹仪数据超时" : "接受贞头，接收fin错误.");
      qv::net::Close(n.fd);
      return true;
    }
    // The same limits as for a connection with a slot.
    bool late = now - n.accepted >= std::chrono::milliseconds(n.hasBytes ? options_.requestTimeoutMs
                                                                          : options_.firstBytesTimeoutMs);
    if (!late && n.hasBytes && !n.whole) {
      ssize_t r = qv::net::Peek(n.fd, head.data(), head.size());
      if (r > 0) {
        n.whole = std::string_view(head.data(), static_cast<size_t>(r)).find("\r\n\r\n") != std::string_view::npos;
        // An upgrade that can no longer be whole frees the room at once.
        if (n.whole || !qv::net::PeerDoneSending(n.fd)) return false;
        r = 0;
      }
      // Closed, or failed: readable but nothing to read.
      late = r != -1;
    }
    if (!late) return false;
    WriteLog("握手，接收数据错误.");
    qv::net::Close(n.fd);
    return true;
  };
  newcomers.erase(std::remove_if(newcomers.begin(), newcomers.end(), gone), newcomers.end());
}

void WsServer::SeatNewcomers(std::vector<Newcomer>& newcomers) {
  // Upgraded connections whose whole frame has come first, then whole
  // upgrades, then the others with bytes, each oldest first; the first two
  // may displace. A newcomer without bytes waits where it costs no thread.
  enum Rank { kFrame, kWhole, kPart };
  auto rank = [](const Newcomer& n) { return n.Upgraded() ? kFrame : n.whole ? kWhole : kPart; };
  for (Rank r : {kFrame, kWhole, kPart}) {
    for (auto& n : newcomers) {
      // An upgraded one waits for its whole frame: a trickle costs no thread.
      if (n.fd < 0 || !n.hasBytes || rank(n) != r || (r == kFrame && !n.whole)) continue;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (static_cast<int>(slots_.size()) >= options_.maxConnections && !(r != kPart && Displace())) break;
      }
      StartConnection(n.fd, n.accepted, n.upgraded, std::move(n.pending));
      n.fd = -1;
    }
  }
  newcomers.erase(std::remove_if(newcomers.begin(), newcomers.end(), [](const Newcomer& n) { return n.fd < 0; }),
                  newcomers.end());
}

void WsServer::AcceptLoop() {
  std::vector<Newcomer> newcomers;
  std::vector<int> fds;
  std::vector<uint8_t> ready;
  while (!stop_) {
    // Connections handed back to wait for their frame join the newcomers
    // (they may overfill the room: they had their place).
    bool serving;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (auto& p : parked_) newcomers.push_back(p);
      parked_.clear();
      serving = !slots_.empty();
    }
    // Newcomers with bytes are looked at again every few milliseconds; the
    // others wake the acceptor when their bytes come. A full waiting room
    // leaves the listener alone.
    const bool full = static_cast<int>(newcomers.size()) >= options_.maxNewcomers;
    bool waitingForRoom = false;
    fds.assign(1, full ? -1 : listenFd_);
    for (const auto& n : newcomers) {
      fds.push_back(n.hasBytes ? -1 : n.fd);
      waitingForRoom = waitingForRoom || n.hasBytes;
    }
    int wait = options_.acceptWaitMs;
    // While connections are served, one may hand itself back at any time.
    if (waitingForRoom || serving)
      wait = std::min(wait, kSeatRecheckMs);
    else if (!newcomers.empty())
      wait = std::min(wait, kNewcomerRecheckMs);
    ready.assign(fds.size(), 0);
    if (qv::net::WaitAnyReadable(fds.data(), ready.data(), fds.size(), wait) < 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(kSeatRecheckMs));
      continue;
    }
    for (size_t i = 1; i < ready.size(); ++i)
      if (ready[i]) newcomers[i - 1].hasBytes = true;
    if (ready[0] || full) AcceptNewcomers(newcomers);
    CheckNewcomers(newcomers);
    SeatNewcomers(newcomers);
    TrimWhenIdle(newcomers.empty());
  }
  for (const auto& n : newcomers) qv::net::Close(n.fd);
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& p : parked_) qv::net::Close(p.fd);
  parked_.clear();
}

void WsServer::TrimWhenIdle(bool noNewcomers) {
  // Small blocks freed by many connection threads stay in their threads'
  // arenas: once every connection has ended for a while, give them back
  // (here, off every request's way).
  const auto now = Clock::now();
  bool idle;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    idle = noNewcomers && threads_ == 0;
  }
  if (!idle) {
    idleSince_ = now;
    trimmed_ = false;
  } else if (!trimmed_ && now - idleSince_ >= kIdleBeforeTrim) {
    qv::proc::ReleaseFreeMemory();
    trimmed_ = true;
  }
}

void WsServer::StartConnection(int fd, Clock::time_point accepted, Clock::time_point upgraded,
                               std::string pending) {
  auto slot = std::make_shared<Slot>(fd, accepted);
  if (upgraded != Clock::time_point{}) slot->StartFrame(upgraded, 0);
  slot->pending = std::move(pending);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    slots_.push_back(slot);
    ++threads_;
  }
  try {
    std::thread([this, slot] {
      bool waitForFrame = Serve(slot);
      Release(slot, waitForFrame);
    }).detach();
  } catch (const std::system_error&) {
    WriteLog("创建连接线程失败");
    Release(slot, false);
  }
}

void WsServer::Release(const std::shared_ptr<Slot>& slot, bool waitForFrame) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = std::find(slots_.begin(), slots_.end(), slot);
  if (it != slots_.end()) slots_.erase(it);
  if (waitForFrame && !slot->evicted && !stop_) {
    Newcomer n{slot->fd, slot->accepted};
    n.upgraded = slot->Upgraded();
    n.pending = std::move(slot->pending);
    n.hasBytes = !n.pending.empty();
    parked_.push_back(n);
  } else {
    // Closed only once no one else can use the descriptor's number.
    qv::net::Close(slot->fd);
  }
  --threads_;
  done_.notify_all();
}

bool WsServer::EnterDispatch(Slot& slot) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (slot.evicted) return false;
  slot.dispatched = true;
  return true;
}

bool WsServer::Serve(const std::shared_ptr<Slot>& slot) {
  const ServerOptions& o = options_;
  const int fd = slot->fd;
  Connection c(*slot, slot->accepted + std::chrono::milliseconds(o.requestTimeoutMs));

  if (slot->frameStart == 0) {
    if (WebSocketHandshake(c, o) != 0) return false;
    const auto upgraded = Clock::now();
    c.StartFrame(o.minFrameBytesPerSecond, upgraded);
    // A frame not at hand soon after the upgrade is waited for without a
    // slot, whether or not it has begun.
    const int wait = o.requestWaitMs;
    const int atOnceMs = static_cast<int>(kFrameAtOnce.count());
    bool atHand = false;
    if (c.Readable(std::min(wait, atOnceMs))) {
      atHand = c.FrameAtHand();
      if (!atHand) {
        std::this_thread::sleep_until(upgraded + kFrameAtOnce);
        atHand = c.FrameAtHand();
      }
    } else if (wait <= atOnceMs) {
      WriteLog("等待驱动指纹仪数据超时");
      return false;
    }
    if (!atHand) {
      slot->pending = std::move(c.pending());
      return true;
    }
  } else {
    // Back for its frame, which has come.
    c.pending() = std::move(slot->pending);
    c.StartFrame(o.minFrameBytesPerSecond, slot->Upgraded());
  }
  FrameHeader h;
  if (ReadFrameHeader(c, h) != 0 || !AcceptableFrame(h)) return false;

  // One buffer of the announced length, left unwritten: a large one is mapped
  // alone (main), so its pages cost memory only as bytes arrive, and all go
  // back to the system when it is freed, on every path.
  const size_t length = h.payloadLength;
  auto payload = std::make_unique_for_overwrite<uint8_t[]>(length);
  for (size_t got = 0; got < length;) {
    ssize_t r = c.ReadSome(payload.get() + got, std::min(kReceivePiece, length - got), MsUntil(c.deadline()));
    if (r <= 0) {
      WriteLog("接受客户端数据错误");
      return false;
    }
    got += static_cast<size_t>(r);
  }
  Unmask(payload.get(), length, h.maskingKey);
  // The payload is text up to its first zero byte; an empty one is empty text.
  std::string_view text(reinterpret_cast<const char*>(payload.get()), length);
  text = text.substr(0, text.find('\0'));

  Request request;
  if (ParseRequest(text, request) != 0) {
    WriteLog("接收客户端数据:%llu[<%zu bytes>]", static_cast<unsigned long long>(h.payloadLength), text.size());
    WriteLog("解析payload数据错误");
    return false;
  }
  WriteLog("接收客户端数据:%llu[%s]", static_cast<unsigned long long>(h.payloadLength), RequestForLog(request).c_str());
  payload.reset();
  if (!EnterDispatch(*slot)) return false;
  c.EndDeadline();

  std::string replyData;
  int result = handler_(request, replyData);
  std::string reply = FormatReply(result, replyData);
  std::string().swap(replyData);
  request = Request();

  uint8_t header[10];
  size_t hn = EncodeFrameHeader(header, kOpText, reply.size());
  reply.insert(0, reinterpret_cast<const char*>(header), hn);
  bool sent = qv::net::SendAll(fd, reply.data(), reply.size(), o.sendTimeoutMs);
  std::string().swap(reply);
  if (!sent) {
    WriteLog("发送头错误。");
    return false;
  }

  if (!c.Readable(o.closeWaitMs)) {
    WriteLog("等待客户端发起关闭请求超时");
    return false;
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
  return false;
}

}  // namespace selvane
