// Requests per second of the service's WebSocket server beside an
// asynchronous echo server (Boost.Beast, one thread per core), both in this
// process and driven by the same clients: 1, 8 and 64 at a time, each
// request on a fresh connection with the close handshake, as pages do.
#include <benchmark/benchmark.h>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <memory>
#include <thread>
#include <vector>

#include "log.h"
#include "ws_client.h"
#include "ws_server.h"

namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// No list of sessions exists: every pending operation's handler holds a shared_from_this()
// reference. When a handler returns without starting another operation, as on an error, the last
// reference goes and the socket closes with the session.
class EchoSession : public std::enable_shared_from_this<EchoSession> {
 public:
  explicit EchoSession(tcp::socket&& socket) : ws_(std::move(socket)) {}
  void Run() {
    // Moves the start onto the strand the socket was accepted with. All threads run the same
    // io_context, and the strand keeps this session's handlers from running at once.
    asio::dispatch(ws_.get_executor(), beast::bind_front_handler(&EchoSession::OnRun, shared_from_this()));
  }

 private:
  void OnRun() {
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws_.async_accept(beast::bind_front_handler(&EchoSession::OnAccept, shared_from_this()));
  }
  void OnAccept(beast::error_code ec) {
    if (!ec) Read();
  }
  void Read() { ws_.async_read(buffer_, beast::bind_front_handler(&EchoSession::OnRead, shared_from_this())); }
  void OnRead(beast::error_code ec, std::size_t) {
    if (ec) return;  // closed by the client
    // The reply takes the type of the message read, so a text frame is answered as text.
    ws_.text(ws_.got_text());
    ws_.async_write(buffer_.data(), beast::bind_front_handler(&EchoSession::OnWrite, shared_from_this()));
  }
  void OnWrite(beast::error_code ec, std::size_t n) {
    if (ec) return;
    // The write used buffer_ in place, so it may be emptied only now. Left in, the old bytes would
    // be sent again in front of the next message.
    buffer_.consume(n);
    Read();
  }

  websocket::stream<beast::tcp_stream> ws_;
  beast::flat_buffer buffer_;
};

class EchoServer {
 public:
  EchoServer() : acceptor_(asio::make_strand(ioc_), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    // The first accept is pending before the threads start; run() returns at once on a context
    // without work.
    Accept();
    // hardware_concurrency() may return 0 when the count is unknown, hence at least one thread.
    unsigned n = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < n; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }
  // Stopping the context makes each run() return, so the joins can finish before the members are
  // destroyed.
  ~EchoServer() {
    ioc_.stop();
    for (auto& t : threads_) t.join();
  }
  uint16_t Port() const { return acceptor_.local_endpoint().port(); }

 private:
  void Accept() {
    // Each connection gets a strand of its own, so sessions run in parallel with one another. The
    // handler accepts again after an error too, or one failed accept would end the service.
    acceptor_.async_accept(asio::make_strand(ioc_), [this](beast::error_code ec, tcp::socket socket) {
      if (!ec) std::make_shared<EchoSession>(std::move(socket))->Run();
      Accept();
    });
  }
  // Declared first because acceptor_ is built from it and must be destroyed before it.
  asio::io_context ioc_;
  tcp::acceptor acceptor_;
  std::vector<std::thread> threads_;
};

// The service's server as the program runs it, logging to a throw-away folder.
struct Selvane {
  Selvane() {
    selvane::SetLogDirectory("/tmp/selvane-bench-log");
    selvane::ServerOptions o;
    o.port = 0;
    server = std::make_unique<selvane::WsServer>(std::move(o));
    server->Start();
  }
  std::unique_ptr<selvane::WsServer> server;
};

// Both benchmarks go through this loop, so connect, upgrade and close cost the client the same
// work and the difference lies in the servers.
void Run(benchmark::State& state, uint16_t port) {
  const std::string request = wsbench::MaskedFrame("FPCancel|0|");
  for (auto _ : state) {
    if (wsbench::RoundTrip(port, request).empty()) state.SkipWithError("round trip failed");
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_Selvane(benchmark::State& state) {
  static Selvane s;
  Run(state, s.server->Port());
}
void BM_AsyncEcho(benchmark::State& state) {
  static EchoServer s;
  Run(state, s.Port());
}
// Thread counts and minimum time must match the line below for the two rates to be comparable.
// Wall time counts because the clients mostly wait for a server working on other threads.
BENCHMARK(BM_Selvane)->UseRealTime()->MinTime(3.0)->Threads(1)->Threads(8)->Threads(64);
BENCHMARK(BM_AsyncEcho)->UseRealTime()->MinTime(3.0)->Threads(1)->Threads(8)->Threads(64);

}  // namespace

BENCHMARK_MAIN();
