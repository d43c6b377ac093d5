// Host CPU cost of one 92160-byte image upload through the whole HID path:
// numbered packets, frame parsing, transport, the platform HID interface and
// the simulated reader (or the hidraw descriptor code on a socket pair).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <vector>

#include "hid_protocol.h"
#include "hid_server.h"
#include "library.h"
#include "sim_backends.h"

namespace {

void Upload(benchmark::State& state, DeviceHandle* h) {
  dactyr::HidChannel c(dactyr::Lib().hid, static_cast<dactyr::DriverHandle*>(h->device));
  std::vector<uint8_t> image(92160);
  dactyr::ImageInfo info;
  for (auto _ : state) {
    std::lock_guard<dactyr::KSRMutex> g(dactyr::Lib().mutex);
    if (c.uploadImage(0x0F, image.data(), image.size(), &info) != 0) {
      state.SkipWithError("upload failed");
      break;
    }
    benchmark::DoNotOptimize(image.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 92160);
  state.counters["reports"] = benchmark::Counter(static_cast<double>(state.iterations()) * 1487, benchmark::Counter::kIsRate);
}

void BM_HidImageUploadInProcess(benchmark::State& state) {
  sim::SimHidBackend hid;
  sim::ScopedBackends scoped(&hid);
  sim::HidReaderModel& m = hid.add();
  if (state.range(0)) m.dropPackets = {3, 4};
  DeviceHandle* h = nullptr;
  if (dactyr::OpenHandle("hid#sim/0", &h) != 0) return state.SkipWithError("open failed");
  Upload(state, h);
  dactyr::CloseHandle(h);
}
BENCHMARK(BM_HidImageUploadInProcess)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_HidImageUploadSocketPair(benchmark::State& state) {
  sim::HidReaderModel m;
  sim::SocketHidServer server(m);
  int fd = server.addClient();
  server.start();
  sim::SocketHidBackend backend(fd);
  {
    sim::ScopedBackends scoped(&backend);
    DeviceHandle* h = nullptr;
    if (dactyr::OpenHandle("hid#sock/0", &h) == 0) {
      Upload(state, h);
      dactyr::CloseHandle(h);
    } else {
      state.SkipWithError("open failed");
    }
  }
  server.stop();
  close(fd);
}
BENCHMARK(BM_HidImageUploadSocketPair)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
