// One identity-card read, one reader command, one bank-card number read by
// EMV and the pictures of both card faces, through the card-reader library
// with the simulated reader answering at once. The identity-card read
// includes the 10 ms pause of its polling loop.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "card_sim_backend.h"
#include "nymbra.h"
#include "platform/device.h"

namespace {

struct SimulatedReader {
  SimulatedReader() {
    backend.add().idCard = sim::ResidentCard();
    old = qv::dev::SetBackends({&backend, nullptr, nullptr});
  }
  ~SimulatedReader() { qv::dev::SetBackends(old); }
  sim::CardSimBackend backend;
  qv::dev::Backends old;
};

void BM_ReadIdCard(benchmark::State& state) {
  SimulatedReader r;
  for (auto _ : state) {
    if (Qv_ReadIDCard(0, 3) != 0) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(Qv_IDCard_GetName());
  }
}
BENCHMARK(BM_ReadIdCard)->Unit(benchmark::kMillisecond);

void BM_ReaderCommand(benchmark::State& state) {
  SimulatedReader r;
  uint8_t id[64];
  for (auto _ : state) {
    uint16_t len = sizeof id;
    if (Qv_ReadSAMVInfo(id, &len) != 0) state.SkipWithError("command failed");
  }
}
BENCHMARK(BM_ReaderCommand)->Unit(benchmark::kMicrosecond);

// A folder of its own for the library's log and the pictures.
struct ScratchFolder {
  ScratchFolder() {
    char tmpl[] = "/tmp/nymbra-bench-XXXXXX";
    if (mkdtemp(tmpl)) dir = tmpl;
    old = std::filesystem::current_path();
    std::filesystem::current_path(dir);
  }
  ~ScratchFolder() {
    std::filesystem::current_path(old);
    std::filesystem::remove_all(dir);
  }
  std::filesystem::path dir, old;
};

void BM_ReadTrack(benchmark::State& state) {
  SimulatedReader r;
  r.backend.model().icCard = sim::EmvDebitCard();
  ScratchFolder folder;
  for (auto _ : state) {
    if (ReadTrack(0, 0, 0, 0)[0] == '\0') state.SkipWithError("no card number");
  }
}
BENCHMARK(BM_ReadTrack)->Unit(benchmark::kMicrosecond);

void BM_CardPictures(benchmark::State& state) {
  SimulatedReader r;
  ScratchFolder folder;
  if (Qv_ReadIDCard(0, 3) != 0) state.SkipWithError("read failed");
  // A photo of the decoder's size: 102 x 126, 24 bits, white.
  std::string photo(54 + 308 * 126, '\xFF');
  const uint8_t head[54] = {'B', 'M', 0xCE, 0x97, 0, 0, 0, 0,   0, 0, 54, 0, 0, 0,  40,
                            0,   0,   0,    102,  0, 0, 0, 126, 0, 0, 0,  1, 0, 24, 0};
  photo.replace(0, 54, reinterpret_cast<const char*>(head), 54);
  std::string photoPath = (folder.dir / "photo.bmp").string();
  if (FILE* f = std::fopen(photoPath.c_str(), "wb")) {
    std::fwrite(photo.data(), 1, photo.size(), f);
    std::fclose(f);
  }
  for (auto _ : state) {
    if (Qv_IdCard_GetPicture(photoPath.c_str(), "front.bmp", "back.bmp") != 0) state.SkipWithError("no pictures");
  }
}
BENCHMARK(BM_CardPictures)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
