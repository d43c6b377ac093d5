// Host cost of one 92160-byte image upload from a serial reader on a
// pseudo-terminal: the version check, both halves, the speed switch and the
// closing connect check. A pseudo-terminal moves bytes at memory speed, so
// real time here is the protocol's own pauses plus host work; a real line at
// 115200 baud adds about 8 s of transfer per image.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "imageproc.h"
#include "library.h"
#include "serial_protocol.h"
#include "serial_reader_model.h"
#include "sim_backends.h"

namespace {

// Arg: the speed the port is opened at. Below 115200 every upload switches.
void BM_SerialImageUploadPty(benchmark::State& state) {
  const int baud = static_cast<int>(state.range(0));
  sim::SerialReaderModel reader;
  reader.halfDelayMs = baud == dactyr::kSerImageBaud ? 0 : 60;
  sim::SimSerialPorts ports;
  ports.add(3, reader);
  sim::ScopedBackends scoped(nullptr, nullptr, &ports);
  DeviceHandle* h = nullptr;
  const std::string path = "COM3-BAUD" + std::to_string(baud);
  if (dactyr::OpenHandle(path.c_str(), &h) != 0) return state.SkipWithError("open failed");
  auto* port = static_cast<dactyr::CComPort*>(h->device);
  dactyr::SerialChannel c(port);
  std::vector<uint8_t> image(dactyr::kFingerImageSize);
  char version[100];
  for (auto _ : state) {
    state.PauseTiming();
    port->port().setBaud(baud);  // as opened: the upload switches it again
    state.ResumeTiming();
    dactyr::KSRHold g(dactyr::Lib().mutex);
    dactyr::SerialImage info;
    if (!g || c.readVersion(version, sizeof version) != 0 || c.uploadImage(dactyr::kSerHalfFirst, image.data(), &info) != 0) {
      state.SkipWithError("upload failed");
      break;
    }
    benchmark::DoNotOptimize(image.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 92160);
  dactyr::CloseHandle(h);
}
BENCHMARK(BM_SerialImageUploadPty)->Arg(115200)->Arg(9600)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
