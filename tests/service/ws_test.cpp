#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <poll.h>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "log.h"
#include "platform/net.h"
#include "ws_protocol.h"
#include "ws_server.h"

namespace selvane {
namespace {

TEST(WsProtocol, AcceptValueOfTheStandardsSampleKey) {
  EXPECT_EQ("s3pPLMBiTxaQ9kYGzzhZRbK+xOo=", AcceptValue("dGhlIHNhbXBsZSBub25jZQ=="));
}

TEST(WsProtocol, ServerFrameHeaderSizes) {
  struct Case {
    uint64_t length;
    std::vector<uint8_t> header;
  } cases[] = {
      {0, {0x81, 0}},
      {125, {0x81, 125}},
      {126, {0x81, 126, 0, 126}},
      {65535, {0x81, 126, 0xFF, 0xFF}},
      {65536, {0x81, 127, 0, 0, 0, 0, 0, 1, 0, 0}},
      {1228890, {0x81, 127, 0, 0, 0, 0, 0, 0x12, 0xC0, 0x5A}},
  };
  for (const auto& c : cases) {
    uint8_t out[10];
    size_t n = EncodeFrameHeader(out, 1, c.length);
    EXPECT_EQ(c.header, std::vector<uint8_t>(out, out + n)) << c.length;
  }
}

TEST(WsProtocol, UpgradeRequestHeadersAreFoundInAnyCaseAndTrimmed) {
  UpgradeRequest r = ParseUpgradeRequest(
      "GET / HTTP/1.1\r\nhost: x\r\nsec-websocket-key:\t abc== \r\nORIGIN: http://localhost:8080\r\n\r\n");
  EXPECT_TRUE(r.hasKey);
  EXPECT_EQ("abc==", r.key);
  EXPECT_EQ("http://localhost:8080", r.origin);
  // A name inside a value or a line without a colon is no header.
  r = ParseUpgradeRequest("GET /Sec-WebSocket-Key: x HTTP/1.1\r\nX-Note: Sec-WebSocket-Key: y\r\nSec-WebSocket-Key\r\n\r\n");
  EXPECT_FALSE(r.hasKey);
  EXPECT_EQ("GET / HTTP/1.1\\r\\nCookie: <hidden>\\r\\nauthorization: <hidden>\\r\\nHost: a",
            RedactForLog("GET / HTTP/1.1\r\nCookie: sid=secret\r\nauthorization: Basic Zm9v\r\nHost: a\r\n\r\n"));
}

TEST(Origins, LocalPagesAndNamedOnesAreAllowed) {
  OriginPolicy p;
  struct Case {
    const char* origin;
    bool allowed;
  } cases[] = {{"http://localhost", true},        {"https://127.0.0.1:8443", true}, {"http://[::1]:3000", true},
               {"HTTP://LOCALHOST:80", true},     {"http://localhost.evil.com", false},
               {"http://127.0.0.1.evil.com", false}, {"http://localhost:", false}, {"null", false},
               {"https://kiosk.example", false},  {"http://localhost:99999999", false}};
  for (const auto& c : cases) EXPECT_EQ(c.allowed, p.Allows(c.origin)) << c.origin;
  p.Allow("https://kiosk.example");
  EXPECT_TRUE(p.Allows("https://kiosk.example"));
  EXPECT_FALSE(p.Allows("https://kiosk.example:1"));
  p.Allow("*");
  EXPECT_TRUE(p.Allows("null"));
}

// A client that speaks exact bytes.
class RawClient {
 public:
  explicit RawClient(uint16_t port) : fd_(qv::net::ConnectTcp("127.0.0.1", port, 2000)) {}
  ~RawClient() { qv::net::Close(fd_); }
  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  void Send(const std::string& bytes) { ASSERT_TRUE(qv::net::SendAll(fd_, bytes.data(), bytes.size(), 2000)); }

  static std::string Upgrade(const std::string& extra = "") {
    return "GET / HTTP/1.1\r\nHost: 127.0.0.1:8001\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" + extra +
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  }

  static std::string Frame(const std::string& payload, uint8_t first = 0x81, bool masked = true) {
    static const uint8_t key[4] = {0x37, 0xFA, 0x21, 0x3D};
    std::string f(1, static_cast<char>(first));
    uint8_t m = masked ? 0x80 : 0;
    if (payload.size() <= 125) {
      f += static_cast<char>(m | payload.size());
    } else if (payload.size() <= 65535) {
      f += static_cast<char>(m | 126);
      f += static_cast<char>(payload.size() >> 8);
      f += static_cast<char>(payload.size());
    } else {
      f += static_cast<char>(m | 127);
      for (int i = 0; i < 8; ++i) f += static_cast<char>(uint64_t(payload.size()) >> (56 - 8 * i));
    }
    if (!masked) return f + payload;
    f.append(reinterpret_cast<const char*>(key), 4);
    for (size_t i = 0; i < payload.size(); ++i) f += static_cast<char>(payload[i] ^ key[i % 4]);
    return f;
  }

  // Exactly n bytes, or fewer when the server closes or 3 s pass.
  std::string Read(size_t n) {
    std::string out;
    char buf[65536];
    while (out.size() < n) {
      ssize_t r = qv::net::RecvSome(fd_, buf, std::min(sizeof buf, n - out.size()), 3000);
      if (r <= 0) break;
      out.append(buf, static_cast<size_t>(r));
    }
    return out;
  }
  std::string ReadHandshake() {
    std::string out;
    while (out.find("\r\n\r\n") == std::string::npos) {
      std::string b = Read(1);
      if (b.empty()) break;
      out += b;
    }
    return out;
  }
  // Whether the server closed the connection within 3 s with nothing sent.
  bool ClosedWithoutData() {
    char b;
    ssize_t r = qv::net::RecvSome(fd_, &b, 1, 3000);
    return r == 0 || r == -1;
  }
  // Milliseconds until the server closes the connection (reading what it
  // sends), or -1 when it is still open after maxMs.
  long MsUntilClosed(int maxMs) {
    auto start = std::chrono::steady_clock::now();
    char buf[256];
    for (;;) {
      long spent = Since(start);
      if (spent > maxMs) return -1;
      ssize_t r = qv::net::RecvSome(fd_, buf, sizeof buf, static_cast<int>(maxMs - spent));
      if (r == 0 || r == -1) return Since(start);
      if (r == -2) return -1;
    }
  }
  static long Since(std::chrono::steady_clock::time_point t) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t).count());
  }
  // Sends without failing the test: the server may have closed already.
  bool TrySend(const std::string& bytes) { return qv::net::SendAll(fd_, bytes.data(), bytes.size(), 2000); }

 private:
  int fd_;
};

class WsServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logDir_ = ::testing::TempDir() + "/wslog" + std::to_string(::getpid()) + "_" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name();
    ::mkdir(logDir_.c_str(), 0700);
    SetLogDirectory(logDir_);
  }
  void TearDown() override {
    if (server_) server_->Stop();
    std::system(("rm -rf '" + logDir_ + "'").c_str());
  }

  void StartServer(ServerOptions o = {}) {
    o.port = 0;
    server_ = std::make_unique<WsServer>(std::move(o), [this](const Request& r, std::string& reply) {
      {
        std::lock_guard<std::mutex> lock(m_);
        requests_.push_back(r);
      }
      if (r.command == "Block") {
        std::unique_lock<std::mutex> lock(m_);
        released_.wait_for(lock, std::chrono::seconds(10), [this] { return release_; });
      }
      if (r.command == "Sized") reply.assign(static_cast<size_t>(r.integer) - 18, 'x');
      return r.command == "Sized" ? 0 : -7;
    });
    ASSERT_TRUE(server_->Start());
  }

  std::string Log() {
    std::string all;
    if (DIR* d = ::opendir(logDir_.c_str())) {
      while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream in(logDir_ + "/" + e->d_name);
        std::stringstream ss;
        ss << in.rdbuf();
        all += ss.str();
      }
      ::closedir(d);
    }
    return all;
  }
  // The server logs after the client sees the effect: wait (bounded) for it.
  bool LogHas(const std::string& text) {
    for (int i = 0; i < 100; ++i) {
      if (Log().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  std::vector<Request> Requests() {
    std::lock_guard<std::mutex> lock(m_);
    return requests_;
  }
  // Ends every "Block" command.
  void ReleaseBlocked() {
    {
      std::lock_guard<std::mutex> lock(m_);
      release_ = true;
    }
    released_.notify_all();
  }
  // Waits up to 3 s for the server to have taken n requests.
  void WaitForRequests(size_t n) {
    for (int i = 0; i < 300 && Requests().size() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  std::string logDir_;
  std::unique_ptr<WsServer> server_;
  // Whether a whole request of a well-behaved client is answered within ms.
  // Unloaded it takes milliseconds; the bounds given leave room for a loaded
  // two-core machine, and the eviction itself is checked in the log.
  bool AnsweredWithin(int ms) {
    auto start = std::chrono::steady_clock::now();
    RawClient c(server_->Port());
    if (!c.ok()) return false;
    if (!c.TrySend(RawClient::Upgrade() + RawClient::Frame("FPCancel|0|"))) return false;
    std::string hs = c.ReadHandshake();
    std::string answer = c.Read(21);
    long spent = RawClient::Since(start);
    bool ok = hs.find("101 Switching") != std::string::npos && answer.find("{result:-7,data:''}") != std::string::npos;
    EXPECT_TRUE(ok) << "no answer";
    EXPECT_LE(spent, ms);
    return ok && spent <= ms;
  }
  // n clients connected one after another, each having sent `first` (when
  // not empty) as it connected.
  std::vector<std::unique_ptr<RawClient>> Clients(int n, const std::string& first = {}) {
    std::vector<std::unique_ptr<RawClient>> all;
    for (int i = 0; i < n; ++i) {
      all.push_back(std::make_unique<RawClient>(server_->Port()));
      if (!first.empty()) all.back()->Send(first);
    }
    return all;
  }
  bool WaitActive(int n) {
    for (int i = 0; i < 300; ++i) {
      if (server_->ActiveConnections() == n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return server_->ActiveConnections() == n;
  }

  std::mutex m_;
  std::vector<Request> requests_;
  std::condition_variable released_;
  bool release_ = false;
};

TEST_F(WsServerTest, OneRequestOneAnswerAndTheCloseHandshake) {
  StartServer();
  RawClient c(server_->Port());
  c.Send(RawClient::Upgrade());
  EXPECT_EQ(
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n",
      c.ReadHandshake());
  c.Send(RawClient::Frame("||"));
  EXPECT_EQ(std::string("\x81\x13{result:-7,data:''}", 21), c.Read(21));
  c.Send(std::string("\x88\x80\x01\x02\x03\x04", 6));
  EXPECT_EQ(std::string("\x88\x00", 2), c.Read(2));
  EXPECT_TRUE(c.ClosedWithoutData());
  EXPECT_TRUE(LogHas("接收客户端数据:2[<0 bytes>|0|<0 bytes>]"));
  EXPECT_TRUE(LogHas("key3:s3pPLMBiTxaQ9kYGzzhZRbK+xOo="));
}

TEST_F(WsServerTest, ReplyFrameHeadersFollowTheReplyLength) {
  StartServer();
  struct Case {
    int length;
    std::string header;
  } cases[] = {{125, std::string("\x81\x7D", 2)},
               {126, std::string("\x81\x7E\x00\x7E", 4)},
               {65535, std::string("\x81\x7E\xFF\xFF", 4)},
               {65536, std::string("\x81\x7F\x00\x00\x00\x00\x00\x01\x00\x00", 10)}};
  for (const auto& k : cases) {
    RawClient c(server_->Port());
    c.Send(RawClient::Upgrade());
    c.ReadHandshake();
    c.Send(RawClient::Frame("Sized|" + std::to_string(k.length) + "|"));
    std::string got = c.Read(k.header.size() + static_cast<size_t>(k.length));
    ASSERT_EQ(k.header.size() + static_cast<size_t>(k.length), got.size()) << k.length;
    EXPECT_EQ(k.header, got.substr(0, k.header.size())) << k.length;
    EXPECT_EQ("{result:0,data:'", got.substr(k.header.size(), 16));
    EXPECT_EQ("'}", got.substr(got.size() - 2));
  }
}

TEST_F(WsServerTest, PayloadInManySegmentsAndUpgradeSplitOrFollowedByTheFrame) {
  StartServer();
  std::string data(70000, 'd');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
  std::string frame = RawClient::Frame("FaceEnroll|5|" + data);
  {
    RawClient c(server_->Port());
    std::string up = RawClient::Upgrade("Cookie: " + std::string(2000, 'c') + "\r\n");
    c.Send(up.substr(0, 700));  // the request in three pieces
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    c.Send(up.substr(700, 900));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    c.Send(up.substr(1600));
    ASSERT_NE(std::string::npos, c.ReadHandshake().find("101 Switching"));
    for (size_t pos = 0; pos < frame.size(); pos += 9000) {
      c.Send(frame.substr(pos, 9000));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(std::string("\x81\x13{result:-7,data:''}", 21), c.Read(21));
  }
  {
    RawClient c(server_->Port());
    c.Send(RawClient::Upgrade() + RawClient::Frame("b|1|x"));  // frame in the same segment
    c.ReadHandshake();
    EXPECT_EQ(21u, c.Read(21).size());
  }
  auto reqs = Requests();
  ASSERT_EQ(2u, reqs.size());
  EXPECT_EQ("FaceEnroll", reqs[0].command);
  EXPECT_EQ(5, reqs[0].integer);
  EXPECT_EQ(data, reqs[0].data);
  EXPECT_EQ("x", reqs[1].data);
  EXPECT_FALSE(LogHas(std::string(2000, 'c')));
}

TEST_F(WsServerTest, SilentClientsAreClosedAfterTheirWaits) {
  StartServer();
  {
    RawClient c(server_->Port());
    c.Send(RawClient::Upgrade());
    c.ReadHandshake();
    EXPECT_TRUE(c.ClosedWithoutData());  // nothing sent: closed after 500 ms
    EXPECT_TRUE(LogHas("等待驱动指纹仪数据超时"));
  }
  {
    RawClient c(server_->Port());
    c.Send(RawClient::Upgrade());
    c.ReadHandshake();
    c.Send(RawClient::Frame("||"));
    EXPECT_EQ(21u, c.Read(21).size());
    EXPECT_TRUE(c.ClosedWithoutData());  // no close frame: closed after 200 ms
    EXPECT_TRUE(LogHas("等待客户端发起关闭请求超时"));
  }
}

TEST_F(WsServerTest, FramesThatCannotBeARequestGetNoAnswer) {
  ServerOptions o;
  o.requestTimeoutMs = 1500;
  StartServer(std::move(o));
  struct Case {
    const char* name;
    std::string bytes;
    const char* log;
  } cases[] = {
      {"text without bars", RawClient::Frame("Hello"), "解析payload数据错误"},
      {"unmasked frame", RawClient::Frame("FPCancel|0|", 0x81, false), "接受贞头，帧未加掩码."},
      {"over 2097151 bytes", std::string("\x81\xFF\x00\x00\x00\x00\x00\x20\x00\x00kkkk", 14), "数据长度超限:2097152"},
      {"64-bit length with high bytes", std::string("\x81\xFF\x00\x00\x00\x01\x00\x00\x00\x05kkkk", 14),
       "数据长度超限:4294967301"},
      {"continuation frame", RawClient::Frame("a||", 0x00), "不支持的帧:fin=0,opcode=0"},
      {"reserved bit 1", RawClient::Frame("FPCancel|0|", 0xC1), "保留位不为零:rsv=4"},
      {"reserved bit 3", RawClient::Frame("FPCancel|0|", 0x91), "保留位不为零:rsv=1"},
      {"announced more than sent", RawClient::Frame("FPCancel|0|").substr(0, 10), nullptr},
      {"close frame first", std::string("\x88\x80\x01\x02\x03\x04", 6), nullptr},
  };
  for (const auto& k : cases) {
    RawClient c(server_->Port());
    c.Send(RawClient::Upgrade());
    c.ReadHandshake();
    c.Send(k.bytes);
    // "announced more than sent" waits for the request's deadline.
    EXPECT_TRUE(c.ClosedWithoutData()) << k.name;
    if (k.log) {
      EXPECT_TRUE(LogHas(k.log)) << k.name;
    }
  }
  EXPECT_TRUE(Requests().empty());
}

TEST_F(WsServerTest, PagesOfOtherOriginsAreRefusedUnlessAllowed) {
  ServerOptions o;
  o.origins.Allow("https://kiosk.example");
  StartServer(std::move(o));
  struct Case {
    const char* origin;
    bool served;
  } cases[] = {{"https://evil.example", false}, {"https://kiosk.example", true}, {"http://localhost:8080", true}};
  for (const auto& k : cases) {
    RawClient c(server_->Port());
    c.Send(RawClient::Upgrade(std::string("Origin: ") + k.origin + "\r\n") + RawClient::Frame("||"));
    std::string answer = c.Read(200);
    EXPECT_EQ(k.served, answer.find("{result:-7,data:''}") != std::string::npos) << k.origin;
    if (!k.served) {
      EXPECT_EQ("", answer) << k.origin;
    }
  }
  EXPECT_TRUE(LogHas("拒绝来源:https://evil.example"));
  EXPECT_EQ(2u, Requests().size());
}

TEST_F(WsServerTest, RequestsWithoutKeyOrOverlongHeadersAreClosed) {
  StartServer();
  {
    RawClient c(server_->Port());
    c.Send("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
    EXPECT_TRUE(c.ClosedWithoutData());
  }
  {
    RawClient c(server_->Port());
    c.Send("GET / HTTP/1.1\r\nX: " + std::string(9000, 'a'));
    EXPECT_TRUE(c.ClosedWithoutData());
  }
  EXPECT_TRUE(LogHas("握手，未找到Sec-WebSocket-Key."));
}

// The waits of the exchange as the program uses them: each edge once just
// inside (served) and once outside (closed), with room for a loaded machine.
TEST_F(WsServerTest, FrameShortlyBeforeTheRequestWaitIsServedAndAfterItClosed) {
  StartServer();
  struct Case {
    int delayMs;
    bool served;
  } cases[] = {{300, true}, {800, false}};
  for (const auto& k : cases) {
    RawClient c(server_->Port());
    c.Send(RawClient::Upgrade());
    ASSERT_NE(std::string::npos, c.ReadHandshake().find("101 Switching"));
    std::this_thread::sleep_for(std::chrono::milliseconds(k.delayMs));
    c.TrySend(RawClient::Frame("||"));
    EXPECT_EQ(k.served, c.Read(21).size() == 21u) << k.delayMs;
  }
  EXPECT_TRUE(LogHas("等待驱动指纹仪数据超时"));
  EXPECT_EQ(1u, Requests().size());
}

TEST_F(WsServerTest, CloseFrameShortlyBeforeTheCloseWaitIsAnswered) {
  StartServer();
  struct Case {
    int delayMs;
    bool answered;
  } cases[] = {{40, true}, {700, false}};
  for (const auto& k : cases) {
    RawClient c(server_->Port());
    c.Send(RawClient::Upgrade() + RawClient::Frame("||"));
    c.ReadHandshake();
    ASSERT_EQ(21u, c.Read(21).size());
    std::this_thread::sleep_for(std::chrono::milliseconds(k.delayMs));
    c.TrySend(std::string("\x88\x80\x01\x02\x03\x04", 6));
    EXPECT_EQ(k.answered, c.Read(2) == std::string("\x88\x00", 2)) << k.delayMs;
  }
}

TEST_F(WsServerTest, UpgradeMustStartAtOnceAndTheRequestEndWithinItsDeadline) {
  StartServer();
  const std::string up = RawClient::Upgrade();
  {
    // Silent: closed after the first-bytes limit of 1 s.
    RawClient c(server_->Port());
    long ms = c.MsUntilClosed(4000);
    EXPECT_GE(ms, 900);
    EXPECT_LE(ms, 3000);
  }
  {
    // Starting within it and finishing the whole request by 3.3 s is fine.
    RawClient c(server_->Port());
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::string frame = RawClient::Frame("||");
    const size_t piece = up.size() / 4;
    for (size_t i = 0; i < 3; ++i) {
      c.Send(up.substr(i * piece, piece));
      std::this_thread::sleep_for(std::chrono::milliseconds(600));
    }
    c.Send(up.substr(3 * piece) + frame.substr(0, 3));
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    c.Send(frame.substr(3));
    c.ReadHandshake();
    EXPECT_EQ(21u, c.Read(21).size());
  }
  struct Case {
    const char* name;
    std::string start;
    std::string trickle;
  } stalled[] = {
      {"upgrade stalled halfway", up.substr(0, up.size() / 2), ""},
      {"upgrade sent byte by byte", "G", up.substr(1)},
      {"frame sent byte by byte", up, RawClient::Frame(std::string(200, 'x') + "||")},
  };
  for (const auto& k : stalled) {
    // Closed 5 s after connecting, however the bytes trickle in.
    auto start = std::chrono::steady_clock::now();
    RawClient c(server_->Port());
    c.Send(k.start);
    if (k.start == up) c.ReadHandshake();
    long closedAt = -1;
    for (size_t i = 0; i < 100 && closedAt < 0; ++i) {
      if (i < k.trickle.size()) c.TrySend(k.trickle.substr(i, 1));
      pollfd p{c.fd(), POLLIN, 0};
      ::poll(&p, 1, 150);
      if (p.revents) {
        char b[256];
        if (qv::net::RecvSome(c.fd(), b, sizeof b, 0) <= 0) closedAt = RawClient::Since(start);
      }
    }
    EXPECT_GE(closedAt, 4900) << k.name;
    EXPECT_LE(closedAt, 8000) << k.name;
  }
  EXPECT_EQ(1u, Requests().size());
}

TEST_F(WsServerTest, UnknownCommandNamesReachTheLogOnlyAsTheirLength) {
  StartServer();
  RawClient c(server_->Port());
  c.Send(RawClient::Upgrade() + RawClient::Frame("{{card.name}}|3|abc"));
  c.ReadHandshake();
  EXPECT_EQ(21u, c.Read(21).size());
  RawClient d(server_->Port());
  d.Send(RawClient::Upgrade() + RawClient::Frame("fpcancel|0|"));
  d.ReadHandshake();
  EXPECT_EQ(21u, d.Read(21).size());
  EXPECT_TRUE(LogHas("接收客户端数据:19[<13 bytes>|3|<3 bytes>]"));
  EXPECT_TRUE(LogHas("接收客户端数据:11[FPCancel|0|<0 bytes>]"));
  EXPECT_EQ(std::string::npos, Log().find("card.name"));
}

// The bytes of a large frame that earn it a slot.
constexpr size_t kSeatBytes = 64 * 1024;

// Hostile local clients against a small cap: a normal client is still served
// within 1 s.
TEST_F(WsServerTest, SlowFramesGiveWayToNewClientsAndCostNoAnnouncedBuffer) {
  ServerOptions o;
  o.maxConnections = 16;
  StartServer(std::move(o));
  auto rssKiB = [] {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
      if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return 0L;
  };
  const std::string frame = RawClient::Frame(std::string(2097151, 'x'));
  long before = rssKiB();
  // Each sends enough of the frame to be given a slot.
  auto slow = Clients(16, RawClient::Upgrade() + frame.substr(0, 14 + kSeatBytes));
  ASSERT_TRUE(WaitActive(16));
  for (auto& c : slow) c->ReadHandshake();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // Sixteen frames of 2 MiB announced: 32 MiB if buffers followed the announcement.
  EXPECT_LT(rssKiB() - before, 16 * 1024);
  std::printf("resident memory added by 16 slow clients: %ld KiB\n", rssKiB() - before);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(AnsweredWithin(2500)) << i;
  // Slow clients made room (one is enough when each answer frees its slot);
  // the rest still wait for their deadline.
  int closed = 0;
  for (auto& c : slow) closed += c->MsUntilClosed(0) >= 0;
  EXPECT_GE(closed, 1);
  EXPECT_LE(closed, 3);
  EXPECT_TRUE(LogHas("连接数已满"));
}

TEST_F(WsServerTest, SilentFloodGivesWayToNewClients) {
  ServerOptions o;
  o.maxConnections = 4;
  StartServer(std::move(o));
  auto silent = Clients(300);
  // The silent ones wait without a slot and go after their first-bytes limit.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(0, server_->ActiveConnections());
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(AnsweredWithin(2500)) << i;
  EXPECT_GE(silent.front()->MsUntilClosed(3000), 0);
  EXPECT_TRUE(LogHas("握手，接收数据错误."));
}

// Clients that all connect before any sends its upgrade: each is served in
// turn, none is displaced by the others.
TEST_F(WsServerTest, BurstOfClientsIsServedWhole) {
  ServerOptions o;
  o.maxConnections = 4;
  StartServer(std::move(o));
  auto burst = Clients(40);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  for (auto& c : burst) c->Send(RawClient::Upgrade() + RawClient::Frame("||"));
  int answered = 0;
  for (auto& c : burst) {
    c->ReadHandshake();
    answered += c->Read(21) == "\x81\x13{result:-7,data:''}";
  }
  EXPECT_EQ(40, answered);
  EXPECT_EQ(std::string::npos, Log().find("连接数已满"));
}

TEST_F(WsServerTest, ReconnectingSlowUpgradesGiveWayToNewClients) {
  ServerOptions o;
  o.maxConnections = 4;
  StartServer(std::move(o));
  const uint16_t port = server_->Port();
  const std::string up = RawClient::Upgrade();
  std::atomic<bool> stop{false};
  std::atomic<int> reconnects{0};
  // Twenty clients that send part of an upgrade, a byte every 50 ms, and
  // connect again as soon as they are closed.
  std::thread attackers([&] {
    struct Peer {
      int fd = -1;
      size_t sent = 0;
    };
    std::vector<Peer> peers(20);
    auto connect = [&](Peer& p) {
      qv::net::Close(p.fd);
      p.fd = qv::net::ConnectTcp("127.0.0.1", port, 2000);
      p.sent = 40;
      if (p.fd >= 0) qv::net::SendAll(p.fd, up.data(), p.sent, 200);
    };
    for (auto& p : peers) connect(p);
    for (int round = 0; round < 400 && !stop; ++round) {
      for (auto& p : peers) {
        char b[64];
        bool closed = p.fd < 0 || qv::net::RecvSome(p.fd, b, sizeof b, 0) != -2;
        if (!closed && p.sent + 1 < up.size() - 4) closed = !qv::net::SendAll(p.fd, up.data() + p.sent++, 1, 200);
        if (closed) {
          ++reconnects;
          connect(p);
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    for (auto& p : peers) qv::net::Close(p.fd);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  for (int i = 0; i < 6; ++i) {
    EXPECT_TRUE(AnsweredWithin(2500)) << i;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  stop = true;
  attackers.join();
  EXPECT_GT(reconnects.load(), 0);
  EXPECT_TRUE(LogHas("连接数已满"));
}

// Clients past what the limits allow for their stage (an upgrade that should
// have come at once, a frame behind the minimum rate) make room before any
// within them. The request limit is long here, so a newcomer that waits for
// the attackers' deadlines is not answered within the bound.
struct Feeder {
  // Sends each client's bytes as they fall due (a trickle of one byte per
  // `every`, or `rate` bytes per second) until stopped; bounded in time.
  struct Peer {
    std::unique_ptr<RawClient> client;
    std::string bytes;
    std::chrono::milliseconds every{0};
    int rate = 0;
    size_t first = 0;
    size_t sent = first;
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  };
  std::vector<Peer> peers;
  std::atomic<bool> stop{false};
  std::thread thread;

  // The first bytes go at once: the server waits only so long for them.
  void Add(std::unique_ptr<RawClient> c, std::string bytes, int everyMs, int rate, size_t first) {
    c->Send(bytes.substr(0, first));
    peers.push_back({std::move(c), std::move(bytes), std::chrono::milliseconds(everyMs), rate, first, first});
  }

  void Start() {
    thread = std::thread([this] {
      for (int round = 0; round < 6000 && !stop; ++round) {
        for (auto& p : peers) {
          auto spent = std::chrono::steady_clock::now() - p.start;
          size_t due = p.first + (p.rate > 0 ? static_cast<size_t>(std::chrono::duration<double>(spent).count() * p.rate)
                                             : static_cast<size_t>(spent / p.every));
          due = std::min(due, p.bytes.size());
          if (due > p.sent && p.client->TrySend(p.bytes.substr(p.sent, due - p.sent))) p.sent = due;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
  }
  ~Feeder() {
    stop = true;
    if (thread.joinable()) thread.join();
  }
};

TEST_F(WsServerTest, NewcomersPastTheirUpgradeTimeMakeRoom) {
  ServerOptions o;
  o.maxConnections = 4;
  o.maxNewcomers = 16;
  o.requestTimeoutMs = 30000;
  StartServer(std::move(o));
  // More clients than slots and room, each one byte of an upgrade, then silent.
  auto stalled = Clients(28, "G");
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(AnsweredWithin(5000)) << i;
}

TEST_F(WsServerTest, UpgradeTricklersShieldNoOne) {
  ServerOptions o;
  o.maxConnections = 8;
  o.requestTimeoutMs = 30000;
  StartServer(std::move(o));
  Feeder feeder;
  // Two upgrades of long headers, a byte every 10 ms; six upgraded clients
  // that sent enough of a large frame to be given a slot and went silent.
  const std::string longUp = RawClient::Upgrade("X-Filler: " + std::string(6000, 'f') + "\r\n");
  for (int i = 0; i < 2; ++i) feeder.Add(std::make_unique<RawClient>(server_->Port()), longUp, 10, 0, 1);
  std::vector<std::unique_ptr<RawClient>> silent;
  for (int i = 0; i < 6; ++i) {
    silent.push_back(std::make_unique<RawClient>(server_->Port()));
    silent.back()->Send(RawClient::Upgrade());
    silent.back()->ReadHandshake();
    silent.back()->Send(RawClient::Frame(std::string(2 * kSeatBytes, 'x')).substr(0, 14 + kSeatBytes));
  }
  feeder.Start();
  ASSERT_TRUE(WaitActive(8));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(AnsweredWithin(5000)) << i;
  EXPECT_TRUE(LogHas("超出时限"));
}

TEST_F(WsServerTest, PageWithinTheLimitsKeepsItsSlotWhileOthersArePastThem) {
  struct Case {
    const char* name;
    int rate;  // bytes per second of the holders' frames; 0: a byte every 200 ms
  } cases[] = {{"frame tricklers", 0}, {"large frames at 72 KiB/s", 72 * 1024}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    ServerOptions o;
    o.maxConnections = 4;
    o.requestTimeoutMs = 30000;
    StartServer(std::move(o));
    Feeder feeder;
    // Each sends its upgrade with enough of its frame to be given a slot.
    const std::string up = RawClient::Upgrade();
    for (int i = 0; i < 3; ++i) {
      auto c = std::make_unique<RawClient>(server_->Port());
      feeder.Add(std::move(c), up + RawClient::Frame(std::string(2097000, 'x')), 200, k.rate,
                 up.size() + 14 + kSeatBytes);
    }
    feeder.Start();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    // The page sends its upgrade in two pieces 300 ms apart; meanwhile a
    // normal client needs a slot.
    // (The page's 300 ms do not wait for that client's answer: on a loaded
    // machine it may take longer than the second the page has.)
    RawClient page(server_->Port());
    const auto pageStart = std::chrono::steady_clock::now();
    page.Send(up.substr(0, 40));
    ASSERT_TRUE(WaitActive(4));
    std::this_thread::sleep_until(pageStart + std::chrono::milliseconds(270));
    std::thread normal([&] { EXPECT_TRUE(AnsweredWithin(5000)); });
    std::this_thread::sleep_until(pageStart + std::chrono::milliseconds(300));
    page.TrySend(up.substr(40) + RawClient::Frame("FPCancel|0|"));
    EXPECT_NE(std::string::npos, page.ReadHandshake().find("101 Switching"));
    EXPECT_EQ("\x81\x13{result:-7,data:''}", page.Read(21));
    normal.join();
    feeder.stop = true;
    feeder.thread.join();
    server_->Stop();
  }
}

// Upgraded clients whose frame is not whole wait for it without a slot,
// whether or not it began with the upgrade: each of many more than the slots
// has its upgrade answered while the first are still waiting, and a normal
// client is served meanwhile.
TEST_F(WsServerTest, UpgradedClientsWaitForTheirFrameWithoutASlot) {
  const std::string frame = RawClient::Frame("||");
  struct Case {
    const char* name;
    std::string withUpgrade;  // the frame's first bytes, sent with the upgrade
  } cases[] = {{"nothing", ""}, {"the first byte", frame.substr(0, 1)}, {"all but the last", frame.substr(0, 7)}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    ServerOptions o;
    o.maxConnections = 4;
    o.requestWaitMs = 20000;
    o.requestTimeoutMs = 30000;
    StartServer(std::move(o));
    auto idle = Clients(40, RawClient::Upgrade() + k.withUpgrade);
    int upgraded = 0;
    for (auto& c : idle) upgraded += c->ReadHandshake().find("101 Switching") != std::string::npos;
    EXPECT_EQ(40, upgraded);
    EXPECT_EQ(-1, idle.front()->MsUntilClosed(0));
    EXPECT_TRUE(AnsweredWithin(5000));
    // One that sends the rest of its frame late is served all the same.
    idle.back()->Send(frame.substr(k.withUpgrade.size()));
    EXPECT_EQ("\x81\x13{result:-7,data:''}", idle.back()->Read(21));
    idle.clear();
    server_->Stop();
  }
}

// In a full waiting room, a client whose frame has not begun gives way only
// past the time a frame has to begin, as a browser on a slow machine may send
// its frame some hundred milliseconds after the upgrade's answer.
TEST_F(WsServerTest, AFrameNotBegunKeepsItsPlaceInTheFullRoomWithinTheRequestWait) {
  ServerOptions o;
  o.maxConnections = 2;
  o.maxNewcomers = 2;
  o.requestWaitMs = 5000;
  o.requestTimeoutMs = 30000;
  StartServer(std::move(o));
  RawClient busy(server_->Port());
  busy.Send(RawClient::Upgrade() + RawClient::Frame("Block|0|"));
  WaitForRequests(1);
  ASSERT_EQ(1u, Requests().size());
  RawClient page(server_->Port());
  page.Send(RawClient::Upgrade());
  ASSERT_NE(std::string::npos, page.ReadHandshake().find("101 Switching"));
  // The room fills: the page, handed back to wait for its frame, and one
  // that has sent nothing.
  RawClient silent(server_->Port());
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  page.Send(RawClient::Frame("||"));
  EXPECT_EQ("\x81\x13{result:-7,data:''}", page.Read(21));
  ReleaseBlocked();
}

// A frame is judged by one rule in a slot and in the waiting room: one not
// begun has the request wait to begin (a slot's thread kept from running
// must not make a page that is within it past the limits), one begun keeps
// up with the minimum rate within a slot's lag.
TEST(FrameLimits, NotBegunWithinTheRequestWaitBegunWithinTheRateAndItsLag) {
  ServerOptions o;
  o.requestWaitMs = 500;
  o.minFrameBytesPerSecond = 64 * 1024;
  const auto upgraded = Clock::now();
  const struct {
    int ms;
    uint64_t bytes;
    bool past;
  } cases[] = {
      {300, 0, false}, {499, 0, false}, {501, 0, true},
      {150, 1, false}, {250, 1, true},
      {1150, 64 * 1024, false}, {1250, 64 * 1024, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.past, FramePastLimits(upgraded + std::chrono::milliseconds(c.ms), upgraded, c.bytes, o))
        << c.ms << " ms, " << c.bytes << " bytes";
}

// A client that closes before its upgrade or its frame is whole leaves the
// waiting room at once, not at its deadline.
TEST_F(WsServerTest, ClientsClosingMidwayLeaveTheWaitingRoomAtOnce) {
  ServerOptions o;
  o.maxConnections = 1;
  o.firstBytesTimeoutMs = 30000;
  o.requestWaitMs = 30000;
  o.requestTimeoutMs = 30000;
  StartServer(std::move(o));
  auto framePart = std::make_unique<RawClient>(server_->Port());
  framePart->Send(RawClient::Upgrade());
  ASSERT_NE(std::string::npos, framePart->ReadHandshake().find("101 Switching"));
  framePart->Send(RawClient::Frame("||").substr(0, 3));
  // The only slot runs a command, so the next one waits in the room.
  RawClient busy(server_->Port());
  busy.Send(RawClient::Upgrade() + RawClient::Frame("Block|0|"));
  WaitForRequests(1);
  ASSERT_EQ(1u, Requests().size());
  auto upgradePart = std::make_unique<RawClient>(server_->Port());
  upgradePart->Send(RawClient::Upgrade().substr(0, 40));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(std::string::npos, Log().find("握手，接收数据错误."));
  EXPECT_EQ(std::string::npos, Log().find("接受贞头，接收fin错误."));
  framePart.reset();
  upgradePart.reset();
  EXPECT_TRUE(LogHas("握手，接收数据错误."));
  EXPECT_TRUE(LogHas("接受贞头，接收fin错误."));
  ReleaseBlocked();
  EXPECT_NE(std::string::npos, busy.ReadHandshake().find("101 Switching"));
}

TEST_F(WsServerTest, NewcomerWaitsWhileEverySlotRunsACommand) {
  ServerOptions o;
  o.maxConnections = 2;
  StartServer(std::move(o));
  RawClient a(server_->Port()), b(server_->Port());
  a.Send(RawClient::Upgrade() + RawClient::Frame("Block|0|"));
  b.Send(RawClient::Upgrade() + RawClient::Frame("Block|0|"));
  WaitForRequests(2);
  ASSERT_EQ(2u, Requests().size());
  RawClient c(server_->Port());
  c.Send(RawClient::Upgrade() + RawClient::Frame("||"));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(2u, Requests().size());
  EXPECT_EQ(2, server_->ActiveConnections());
  ReleaseBlocked();
  a.ReadHandshake();
  EXPECT_NE(std::string::npos, a.Read(21).find("{result:-7,data:''}"));
  c.ReadHandshake();
  EXPECT_NE(std::string::npos, c.Read(21).find("{result:-7,data:''}"));
}

// A frame of length 0 is an empty text, which holds no request.
TEST_F(WsServerTest, EmptyFrameIsEmptyText) {
  StartServer();
  RawClient c(server_->Port());
  c.Send(RawClient::Upgrade() + std::string("\x81\x80\x37\xfa\x21\x3d", 6));
  c.ReadHandshake();
  EXPECT_TRUE(c.ClosedWithoutData());
  EXPECT_TRUE(LogHas("接收客户端数据:0[<0 bytes>]"));
  EXPECT_TRUE(LogHas("解析payload数据错误"));
  EXPECT_TRUE(AnsweredWithin(2500));
}

// A large frame that keeps coming at a fair rate may take longer than the
// request's deadline (a trickle may not: UpgradeMustStartAtOnce...).
TEST_F(WsServerTest, SteadyLargeFrameOutlastsTheRequestDeadline) {
  ServerOptions o;
  o.requestTimeoutMs = 1000;
  StartServer(std::move(o));
  RawClient c(server_->Port());
  c.Send(RawClient::Upgrade());
  c.ReadHandshake();
  // 200 KiB in 2 s, at 100 KiB/s.
  const std::string frame = RawClient::Frame("||" + std::string(200 * 1024, 'x'));
  const size_t piece = frame.size() / 20 + 1;
  for (size_t at = 0; at < frame.size(); at += piece) {
    if (!c.TrySend(frame.substr(at, piece))) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ("\x81\x13{result:-7,data:''}", c.Read(21));
  ASSERT_EQ(1u, Requests().size());
  EXPECT_EQ(200u * 1024, Requests()[0].data.size());
}

}  // namespace
}  // namespace selvane
