// Fingerprint requests through the service and libPrindle, the simulated
// reader answering at once: FPGetTz (with the capture window's fixed 500 ms
// close delay, headless) and FPImage (no window); and the library's own
// image and text work per call.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "log.h"
#include "platform/net.h"
#include "prindle.h"
#include "sim_backends.h"
#include "support.h"
#include "ws_client.h"
#include "ws_server.h"

namespace {

using namespace selvane;

// Rates 79, above the service's minimum of 55.
std::vector<uint8_t> Finger() {
  std::vector<uint8_t> img(92160, 255);
  for (int y = 0; y < 360; ++y)
    for (int x = 0; x < 200; ++x) img[static_cast<size_t>(y) * 256 + x] = (x + y) % 2 ? 0 : 255;
  return img;
}

// The service as the program runs it, its reader the simulated one.
struct Setup {
  Setup() {
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    sim::HidReaderModel& m = hid.add();
    // A real print where the shared data is at hand, else a pattern that
    // rates high enough but holds no minutiae (FPGetTz then answers -6).
    auto prints = fpalgo_test::LoadRealPrints("fvc2002-db1b");
    m.image = prints.empty() ? Finger() : prints.front().image;
    std::memcpy(m.sensor, prints.empty() ? "FPC" : "OPT", 3);
    SetLogDirectory("/tmp/selvane-bench-log");
    ServerOptions o;
    o.port = 0;
    server = std::make_unique<WsServer>(std::move(o));
    server->Start();
  }
  sim::SimHidBackend hid;
  sim::ScopedBackends scoped{&hid};
  std::unique_ptr<WsServer> server;
};

Setup& S() {
  static Setup s;
  return s;
}

void Request(benchmark::State& state, const char* command) {
  Setup& s = S();
  const std::string request = wsbench::MaskedFrame(command);
  std::string last;
  for (auto _ : state) {
    last = wsbench::RoundTrip(s.server->Port(), request);
    if (last.rfind("{result:", 0) != 0) state.SkipWithError("no reply");
  }
  // The answer as it stands while the extraction stages may be missing.
  state.SetLabel(last.substr(0, last.find(',')));
  state.SetItemsProcessed(state.iterations());
}

void BM_FPGetTzRoundTrip(benchmark::State& state) { Request(state, "FPGetTz|0|"); }
BENCHMARK(BM_FPGetTzRoundTrip)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_FPImageRoundTrip(benchmark::State& state) { Request(state, "FPImage|0|"); }
BENCHMARK(BM_FPImageRoundTrip)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TemplateBase64(benchmark::State& state) {
  uint8_t t[512] = {}, back[513];
  char text[684];
  for (auto _ : state) {
    benchmark::DoNotOptimize(wqBase64Encode(t, 512, text, 684));
    benchmark::DoNotOptimize(wqBase64Decode(text, 684, back));
  }
}
BENCHMARK(BM_TemplateBase64);

void BM_ImageToBmp(benchmark::State& state) {
  std::vector<uint8_t> img = Finger(), bmp(93238);
  for (auto _ : state) benchmark::DoNotOptimize(wqRaw2Bmp(bmp.data(), img.data(), 256, 360));
}
BENCHMARK(BM_ImageToBmp);

}  // namespace

BENCHMARK_MAIN();
