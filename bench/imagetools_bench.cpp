// Image coding and geometry on a 640 x 480 picture, and one CamShowVideo from
// request to reply with a camera in the process.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "camera_preview.h"
#include "fake_backends.h"
#include "oculen_tools.h"
#include "request.h"

namespace {

constexpr int kW = 640, kH = 480;

// A camera-like picture: the fake camera's frame.
const std::vector<uint8_t>& Picture() {
  static const std::vector<uint8_t> p = [] {
    std::vector<uint8_t> v(kW * kH * 3);
    fakecam::Draw(v.data(), kW, kH, 12345);
    return v;
  }();
  return p;
}

std::vector<uint8_t> Encoded(const char* ext) {
  std::vector<uint8_t> out(static_cast<size_t>(QV_IMAGE_ENCODE_BOUND(kW, kH)));
  int n = 0;
  ImageEncode(Picture().data(), kW, kH, ext, out.data(), &n);
  out.resize(static_cast<size_t>(n));
  return out;
}

void BM_Encode(benchmark::State& state, const char* ext) {
  std::vector<uint8_t> out(static_cast<size_t>(QV_IMAGE_ENCODE_BOUND(kW, kH)));
  int n = 0;
  for (auto _ : state)
    if (ImageEncode(Picture().data(), kW, kH, ext, out.data(), &n) != QV_IMAGE_OK) state.SkipWithError("encode");
  state.counters["bytes"] = n;
}
BENCHMARK_CAPTURE(BM_Encode, bmp, ".bmp");
BENCHMARK_CAPTURE(BM_Encode, jpeg, ".jpg");

void BM_Decode(benchmark::State& state, const char* ext) {
  const std::vector<uint8_t> data = Encoded(ext);
  std::vector<uint8_t> out(kW * kH * 3);
  int w = 0, h = 0;
  for (auto _ : state)
    if (ImageDecode(data.data(), int(data.size()), out.data(), &w, &h) != QV_IMAGE_OK) state.SkipWithError("decode");
}
BENCHMARK_CAPTURE(BM_Decode, bmp, ".bmp");
BENCHMARK_CAPTURE(BM_Decode, jpeg, ".jpg");

void BM_Zoom(benchmark::State& state) {
  std::vector<uint8_t> out(320 * 240 * 3);
  for (auto _ : state) ImageZoom(Picture().data(), kW, kH, 3, 320, 240, out.data());
}
BENCHMARK(BM_Zoom);

void BM_Rotate90(benchmark::State& state) {
  std::vector<uint8_t> out(kW * kH * 3);
  int w = 0, h = 0;
  for (auto _ : state) ImageRotate(Picture().data(), kW, kH, 90, out.data(), &w, &h);
}
BENCHMARK(BM_Rotate90);

// A window that takes the frame as soon as it is shown, as a user would.
class PressingView : public qv::ui::View {
 public:
  explicit PressingView(selvane::CameraPreview& p) : preview_(p) {}
  void Show() override { preview_.PressCapture(); }

 private:
  selvane::CameraPreview& preview_;
};

void BM_CamShowVideo(benchmark::State& state) {
  // Windows on Qt's offscreen platform: the flow is the program's own.
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  selvane::SetPreviewViewFactory([](selvane::CameraPreview& p, const std::shared_ptr<qv::ui::ModalSession>&) {
    return std::unique_ptr<qv::ui::View>(new PressingView(p));
  });
  fakecam::InProcessCamera cam;
  selvane::Backends b = cam.Backends();
  const std::string path = (std::filesystem::temp_directory_path() / "imagetools_bench_frame.bmp").string();
  std::string reply;
  for (auto _ : state)
    if (selvane::DispatchCommand(selvane::Request{"CamShowVideo", 0, path}, reply, b) != 0)
      state.SkipWithError("CamShowVideo failed");
  state.counters["reply_chars"] = double(reply.size());
  std::filesystem::remove(path);
}
BENCHMARK(BM_CamShowVideo)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
