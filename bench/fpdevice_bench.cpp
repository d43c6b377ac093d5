// Host CPU cost of one 92160-byte image upload through the whole HID path:
// numbered packets, frame parsing, transport, the platform HID interface and
// the simulated reader (or the hidraw descriptor code on a socket pair).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <vector>

#include "device_exports.h"
#include "hid_protocol.h"
#include "imageproc.h"
#include "synth.h"
#include "hid_server.h"
#include "library.h"
#include "sim_backends.h"

namespace {

void Upload(benchmark::State& state, DeviceHandle* h) {
  dactyr::HidChannel c(dactyr::Lib().hid, static_cast<dactyr::DriverHandle*>(h->device));
  std::vector<uint8_t> image(92160);
  dactyr::ImageInfo info;
  for (auto _ : state) {
    dactyr::KSRHold g(dactyr::Lib().mutex);
    if (!g || c.uploadImage(0x0F, image.data(), image.size(), &info) != 0) {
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
  sim::SocketHidBackend backend(fd, server.node());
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

// Upload plus mark check, post-processing and re-mark, as FP_UpImage runs
// them; the tag chooses the chain.
void UploadAndProcess(benchmark::State& state, DeviceHandle* h) {
  std::vector<uint8_t> image(92160);
  int size = 0, w = 0, hh = 0;
  for (auto _ : state) {
    if (dactyr::UploadImage(h, dactyr::UploadKind::Image, image.data(), &size, &w, &hh) != 0) {
      state.SkipWithError("upload failed");
      break;
    }
    benchmark::DoNotOptimize(image.data());
  }
}

const char* kTags[] = {"OPT", "ABC"};

void BM_HidUploadAndProcess(benchmark::State& state) {
  sim::SimHidBackend hid;
  sim::ScopedBackends scoped(&hid);
  sim::HidReaderModel& m = hid.add();
  std::copy_n(kTags[state.range(0)], 3, m.sensor);
  DeviceHandle* h = nullptr;
  if (dactyr::OpenHandle("hid#sim/0", &h) != 0) return state.SkipWithError("open failed");
  UploadAndProcess(state, h);
  dactyr::CloseHandle(h);
  state.SetLabel(kTags[state.range(0)]);
}
BENCHMARK(BM_HidUploadAndProcess)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_StorageUploadAndProcess(benchmark::State& state) {
  sim::SimScsiBackend scsi;
  sim::ScopedBackends scoped(nullptr, &scsi);
  sim::StorageReaderModel& m = scsi.addReader();
  std::copy_n(kTags[state.range(0)], 3, m.tag.data());
  DeviceHandle* h = nullptr;
  if (dactyr::OpenHandle("usbstor#sim/0", &h) != 0) return state.SkipWithError("open failed");
  UploadAndProcess(state, h);
  dactyr::CloseHandle(h);
  state.SetLabel(kTags[state.range(0)]);
}
BENCHMARK(BM_StorageUploadAndProcess)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Each chain alone on a generated 256 x 360 finger.
void BM_Chain(benchmark::State& state) {
  const std::vector<uint8_t> finger =
      fpsynth::Render(fpsynth::MakeFinger(7), fpsynth::MakeImpression(7, 1)).image;
  std::vector<uint8_t> img;
  for (auto _ : state) {
    img = finger;
    if (state.range(0) == 0) dactyr::EnhanceOpticalImage(img.data());
    else dactyr::RepairSensorImage(256, img.data(), 360);
    benchmark::DoNotOptimize(img.data());
  }
  state.SetLabel(state.range(0) == 0 ? "EnhanceOpticalImage" : "RepairSensorImage");
}
BENCHMARK(BM_Chain)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
