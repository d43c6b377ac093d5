// The service's WebSocket server with a command that answers a reply of a
// chosen length ("Sized|N|" gives an N-byte reply text), for clients that
// must take replies larger than any command of the current build gives.
#include <cstdio>
#include <string>

#include "platform/process.h"
#include "ws_server.h"

int main() {
  using namespace selvane;
  qv::proc::IgnoreSigpipe();
  qv::proc::BlockTerminationSignals();
  ServerOptions o;
  o.port = 0;
  WsServer server(std::move(o), [](const Request& r, std::string& reply) {
    if (r.command != "Sized" || r.integer < 18) return DispatchCommand(r, reply);
    reply.assign(static_cast<size_t>(r.integer) - 18, 'A');
    return 0;
  });
  if (!server.Start()) return 255;
  std::printf("%u\n", server.Port());
  std::fflush(stdout);
  qv::proc::WaitTerminationSignal();
  server.Stop();
  return 0;
}
