// One identity-card read, and one reader command, through the card-reader
// library with the simulated reader answering at once. The read includes the
// 10 ms pause of its polling loop.
#include <benchmark/benchmark.h>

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

}  // namespace

BENCHMARK_MAIN();
