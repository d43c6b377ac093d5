// selvane: the identity-verification terminal's command service.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app_ui.h"
#include "log.h"
#include "platform/process.h"
#include "platform/ui.h"
#include "preview_view.h"
#include "ws_server.h"

namespace {

void Usage() {
  std::fprintf(stderr,
               "usage: selvane [--headless] [--allow-origin ORIGIN]...\n"
               "  --headless             no tray icon and no windows, even with a display\n"
               "  --allow-origin ORIGIN  let pages of ORIGIN use the service ('*': every page);\n"
               "                         the file allowed-origins beside the program adds more\n");
}

bool HasArgument(int argc, char** argv, const char* name) {
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], name) == 0) return true;
  return false;
}

// Connection threads may be inside a long device call; the process ends
// without waiting for them or running static destructors under them.
[[noreturn]] void End(int code) {
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace selvane;
  qv::proc::IgnoreSigpipe();
  // Before any thread starts: SIGINT and SIGTERM end the main loop with 0.
  qv::ui::InitOptions ui;
  ui.forceHeadless = HasArgument(argc, argv, "--headless");
  ui.quitOnTerminationSignals = true;
  qv::ui::Init(argc, argv, ui);
  InstallPreviewWindow();

  ServerOptions options;
  options.origins.AllowFromFile(ExeDirectory() + "/allowed-origins");
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--allow-origin") == 0 && i + 1 < argc) {
      options.origins.Allow(argv[++i]);
    } else if (std::strcmp(argv[i], "--headless") != 0) {
      Usage();
      End(2);
    }
  }

  WsServer server(std::move(options));
  if (!server.Start()) {
    ReportStartError();
    End(255);
  }
  End(RunUntilQuit());
}
