// The driver service stand-in: serves the fallback readers of this machine
// on the user's socket (or the path given) until interrupted.
#include <csignal>
#include <cstdio>
#include <string>

#include "driver_pipe.h"
#include "driver_service.h"

namespace {
fpservice::DriverService* gService = nullptr;
void OnSignal(int) {
  if (gService) gService->stop();
}
}  // namespace

int main(int argc, char** argv) {
  const std::string path = argc > 1 ? argv[1] : prindle::pipe::PipePath();
  if (path.empty()) {
    std::fprintf(stderr, "no private runtime directory for the socket\n");
    return 1;
  }
  fpservice::DriverService service(path);
  if (!service.start()) {
    std::fprintf(stderr, "cannot listen at %s\n", path.c_str());
    return 1;
  }
  gService = &service;
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
  service.run();
  return 0;
}
