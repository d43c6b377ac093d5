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
               "usage: selvane [--headless] [--allow-origin ORIGIN]... [--log-limit-mib N]\n"
               "  --headless             no tray icon and no windows, even with a display\n"
               "  --allow-origin ORIGIN  let pages of ORIGIN use the service ('*': every page);\n"
               "                         the file allowed-origins beside the program adds more\n"
               "  --log-limit-mib N      bound of each day's log file (default 64)\n");
}

bool HasArgument(int argc, char** argv, const char* name) {
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], name) == 0) return true;
  return false;
}

// 1 to 4096 MiB, digits only.
bool PositiveMib(const char* text) {
  size_t n = std::strlen(text);
  if (n == 0 || n > 4 || std::strspn(text, "0123456789") != n) return false;
  int v = std::atoi(text);
  return v >= 1 && v <= 4096;
}

constexpr size_t kLargeBlockBytes = 128 * 1024;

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
  // Requests, answers and files of megabytes come and go in many threads:
  // each such buffer's memory goes back to the system when it is freed.
  qv::proc::MapLargeBlocksAlone(kLargeBlockBytes);
  // Before any thread starts: SIGINT and SIGTERM end the main loop with 0.
  qv::ui::InitOptions ui;
  ui.forceHeadless = HasArgument(argc, argv, "--headless");
  ui.quitOnTerminationSignals = true;
  qv::ui::Init(argc, argv, ui);
  InstallPreviewWindow();

  ServerOptions options;
  for (int i = 1; i < argc; ++i) {
    const bool hasValue = i + 1 < argc;
    if (std::strcmp(argv[i], "--allow-origin") == 0 && hasValue) {
      options.origins.Allow(argv[++i]);
    } else if (std::strcmp(argv[i], "--log-limit-mib") == 0 && hasValue && PositiveMib(argv[i + 1])) {
      SetLogLimit(static_cast<size_t>(std::atoi(argv[++i])) << 20);
    } else if (std::strcmp(argv[i], "--headless") != 0) {
      Usage();
      End(2);
    }
  }
  std::string originsFile = ExeDirectory() + "/allowed-origins";
  if (!options.origins.AllowFromFile(originsFile)) {
    WriteLog("忽略来源文件:%s", originsFile.c_str());
    std::fprintf(stderr, "selvane: %s ignored: it must be a regular file of this user or root that no one else may write\n",
                 originsFile.c_str());
  }

  WsServer server(std::move(options));
  if (!server.Start()) {
    ReportStartError();
    End(255);
  }
  End(RunUntilQuit());
}
