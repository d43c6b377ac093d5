#pragma once
// Model folders made at test time: a fresh temporary folder, the seven model
// files of test networks, and ways to break one file.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "model_file.h"
#include "model_folder.h"
#include "netkit.h"

namespace facetest {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "qvface.XXXXXX").string();
    if (char* made = ::mkdtemp(pattern.data())) path_ = made;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

inline std::string ModelFile(const std::string& folder, oculen::ModelId id) {
  return oculen::ModelPath(folder.c_str(), oculen::Model(id));
}

inline std::vector<uint8_t> ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A model file holding exactly this plain text, sealed with the key.
inline void WritePlain(const std::string& path, const std::vector<uint8_t>& plain, const std::string& key) {
  std::vector<uint8_t> file;
  if (oculen::SealModelFile(plain, key.c_str(), file)) WriteBytes(path, file);
}

inline void WriteBlocks(const std::string& path, const std::vector<std::string>& blocks, const std::string& key) {
  WritePlain(path, oculen::FrameBlocks(blocks), key);
}

}  // namespace facetest
