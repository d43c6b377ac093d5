// qvmodel: makes and checks the face engine's model folders.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "model_file.h"
#include "model_folder.h"
#include "netkit.h"

namespace {

// Returns 2, the exit status for a wrong command line, so that main can return the call directly;
// work that fails gives 1 instead.
int Usage() {
  std::fprintf(stderr,
               "usage:\n"
               "  qvmodel key FOLDER                 write a new random model key into FOLDER\n"
               "  qvmodel pack FOLDER MODEL INPUT... encipher a model file with FOLDER's key\n"
               "      TensorFlow models take their graphs (.pb) in order; FaceRecog and\n"
               "      FaceMaskRecog take the Caffe description, then the weights\n"
               "  qvmodel inspect FOLDER MODEL       check a model file and list its blocks\n"
               "  qvmodel testfolder FOLDER          a new key and all seven models as tiny\n"
               "                                     test networks (no trained weights)\n"
               "  qvmodel testblocks FOLDER MODEL    write MODEL's test networks as FOLDER/MODEL.test.1.pb ...\n"
               "                                     (to pack with trained ones where a model has none)\n"
               "models:");
  for (const oculen::ModelSpec& m : oculen::kModels) std::fprintf(stderr, " %s", m.name);
  std::fprintf(stderr, "\n");
  return 2;
}

// Binary mode keeps graph and weight bytes free of newline translation. An empty file counts as a
// success here, so Pack tests for that itself.
bool ReadFile(const char* path, std::string& content) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

// Here argc and argv cover only the input files, since main has already skipped the program name,
// command, folder and model. Their order becomes the block order in the model file.
int Pack(const std::string& folder, const oculen::ModelSpec& spec, int argc, char** argv) {
  if (argc != spec.blockCount) {
    std::fprintf(stderr, "%s takes %d input files\n", spec.name, spec.blockCount);
    return 2;
  }
  oculen::ModelKey key;
  if (!key.Read(folder.c_str())) {
    std::fprintf(stderr, "no usable %s in %s\n", oculen::kModelKeyFile, folder.c_str());
    return 1;
  }
  // All inputs are read before the output is opened, so an unreadable or empty one leaves an
  // existing model file untouched.
  std::vector<std::string> blocks(static_cast<size_t>(argc));
  for (int i = 0; i < argc; ++i) {
    if (!ReadFile(argv[i], blocks[size_t(i)]) || blocks[size_t(i)].empty()) {
      std::fprintf(stderr, "cannot read %s\n", argv[i]);
      return 1;
    }
  }
  std::string path = oculen::ModelPath(folder.c_str(), spec);
  if (path.empty() || !qvmodel::WriteModelFile(path, blocks, key.text())) {
    std::fprintf(stderr, "cannot write the %s model\n", spec.name);
    return 1;
  }
  std::printf("%s\n", path.c_str());
  return 0;
}

// Writes the blocks as plain files, so no key is needed. Numbering starts at 1, which gives
// FaceDetect.test.1.pb to FaceDetect.test.3.pb for the detector. The folder must already exist.
int TestBlocks(const std::string& folder, const oculen::ModelSpec& spec) {
  const std::vector<std::string> blocks = netkit::TestModelBlocks(spec.name);
  for (size_t i = 0; i < blocks.size(); ++i) {
    // Caffe models are a description and weights, not graphs.
    const std::string path =
        folder + "/" + spec.name + ".test." + std::to_string(i + 1) + (spec.caffe ? ".bin" : ".pb");
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(blocks[i].data(), static_cast<std::streamsize>(blocks[i].size()));
    // A stream that failed to open stays failed through the write, so this one test covers both.
    // Files written in earlier rounds are left in place.
    if (!out) {
      std::fprintf(stderr, "cannot write %s\n", path.c_str());
      return 1;
    }
    std::printf("%s\n", path.c_str());
  }
  return 0;
}

int Inspect(const std::string& folder, const oculen::ModelSpec& spec) {
  oculen::ModelKey key;
  // A missing key only prints a note here; the read still runs, and its result alone decides the
  // exit status.
  if (!key.Read(folder.c_str())) std::fprintf(stderr, "no usable %s in %s\n", oculen::kModelKeyFile, folder.c_str());
  oculen::Blocks blocks;
  int r = oculen::ReadModelBlocks(folder.c_str(), spec, key, blocks);
  if (r != 0) {
    std::printf("%s: unusable (code %d)\n", spec.name, r);
    return 1;
  }
  std::printf("%s:", spec.name);
  // Sizes are printed in block order, so a recogniser shows its description's size before that of
  // its weights.
  for (const auto& b : blocks) std::printf(" %zu", b.size());
  std::printf(" bytes\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return Usage();
  std::string command = argv[1], folder = argv[2];
  // Commands without a model are handled before the check for a fourth argument. A new key
  // replaces one already in the folder, and a later pack uses whichever key it finds there. If no
  // key could be made, nothing is written and the status is 1.
  if (command == "key" && argc == 3) {
    std::string key = qvmodel::NewModelKey();
    return !key.empty() && qvmodel::WriteKeyFile(folder, key) ? 0 : 1;
  }
  if (command == "testfolder" && argc == 3) {
    std::string key = qvmodel::NewModelKey();
    return !key.empty() && qvmodel::WriteTestModelFolder(folder, key) ? 0 : 1;
  }
  if (argc < 4) return Usage();
  const oculen::ModelSpec* spec = oculen::ModelByName(argv[3]);
  if (!spec) return Usage();
  // pack accepts any number of inputs at this point, even none, because Pack compares the count
  // with the model's own and names the number it wants.
  if (command == "pack") return Pack(folder, *spec, argc - 4, argv + 4);
  if (command == "inspect" && argc == 4) return Inspect(folder, *spec);
  if (command == "testblocks" && argc == 4) return TestBlocks(folder, *spec);
  return Usage();
}
