// Loading face model folders: the whole engine's initialisation over the
// test networks, and reading one large model file (check, decipher, split).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <random>

#include "model_file.h"
#include "model_folder.h"
#include "oculen.h"

namespace {

namespace fs = std::filesystem;

// Writes its test files under a fresh key into a temporary directory before timing starts, so the
// loops measure only the engine's own calls. The folder object must outlive the loop, since its
// destructor removes the directory, also when a benchmark returns early.
struct Folder {
  Folder() {
    std::string pattern = (fs::temp_directory_path() / "qvbench.XXXXXX").string();
    // mkdtemp fills in the X characters in place, so pattern holds the real directory name after
    // the call.
    if (::mkdtemp(pattern.data())) path = pattern;
    key = qvmodel::NewModelKey();
  }
  ~Folder() {
    // With an error code, a failed removal does not throw out of the destructor.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  std::string path, key;
};

void BM_InitAndFreeEngine(benchmark::State& state) {
  Folder folder;
  if (!qvmodel::WriteTestModelFolder(folder.path, folder.key)) {
    state.SkipWithError("cannot write the model folder");
    return;
  }
  for (auto _ : state) {
    if (wqInitAlg(folder.path.c_str()) != 0) {
      state.SkipWithError("initialisation failed");
      break;
    }
    // Freeing inside the loop lets each pass load from scratch, so the figure covers both calls.
    wqFreeAlg();
  }
}
BENCHMARK(BM_InitAndFreeEngine)->Unit(benchmark::kMillisecond);

// One FaceRecog file whose weights block has the given size in MiB.
void BM_ReadModelFile(benchmark::State& state) {
  Folder folder;
  // The argument is in MiB: 64 << 20 gives 67,108,864 bytes.
  const size_t size = size_t(state.range(0)) << 20;
  std::string weights(size, '\0');
  std::mt19937 gen(1);
  for (char& c : weights) c = static_cast<char>(gen());
  const oculen::ModelSpec& spec = oculen::Model(oculen::ModelId::FaceRecog);
  if (!qvmodel::WriteKeyFile(folder.path, folder.key) ||
      !qvmodel::WriteModelFile(oculen::ModelPath(folder.path.c_str(), spec), {"description", weights}, folder.key)) {
    state.SkipWithError("cannot write the model file");
    return;
  }
  oculen::ModelKey key;
  // The key is read once, outside the timed loop.
  key.Read(folder.path.c_str());
  for (auto _ : state) {
    oculen::Blocks blocks;
    if (oculen::ReadModelBlocks(folder.path.c_str(), spec, key, blocks) != 0) {
      state.SkipWithError("read failed");
      break;
    }
    benchmark::DoNotOptimize(blocks.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
}
BENCHMARK(BM_ReadModelFile)->Arg(1)->Arg(64)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
