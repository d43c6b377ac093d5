// selvane: the identity-verification terminal's command service.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "log.h"
#include "platform/process.h"
#include "ws_server.h"

namespace {

constexpr char kStartError[] = "启动指纹侦听服务错误!";

void Usage() {
  std::fprintf(stderr,
               "usage: selvane [--headless] [--allow-origin ORIGIN]...\n"
               "  --allow-origin ORIGIN  let pages of ORIGIN use the service ('*': every page);\n"
               "                         the file allowed-origins beside the program adds more\n");
}

}  // namespace

int main(int argc, char** argv) {
  using namespace selvane;
  qv::proc::IgnoreSigpipe();
  // Threads started from here on leave SIGINT and SIGTERM to the main thread.
  qv::proc::BlockTerminationSignals();

  ServerOptions options;
  options.origins.AllowFromFile(ExeDirectory() + "/allowed-origins");
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--allow-origin") == 0 && i + 1 < argc) {
      options.origins.Allow(argv[++i]);
    } else if (std::strcmp(argv[i], "--headless") == 0) {
      // The program has no windows yet; accepted for scripts that pass it.
    } else {
      Usage();
      return 2;
    }
  }

  WsServer server(std::move(options));
  if (!server.Start()) {
    WriteLog("%s", kStartError);
    std::fprintf(stderr, "错误提示: %s\n", kStartError);
    return 255;
  }
  qv::proc::WaitTerminationSignal();
  // Connection threads may be inside a long device call; the process ends
  // without waiting for them or running static destructors under them.
  std::fflush(nullptr);
  std::_Exit(0);
}
