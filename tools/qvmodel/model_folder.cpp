/*
 * Creates keys and writes key files and enciphered models. For a test folder the directory comes
 * first, then the key file, then each model sealed with that same key; the first failure stops the
 * run and leaves what was already written.
 */
#include "model_folder.h"

#include <openssl/rand.h>

#include <filesystem>
#include <fstream>
#include <system_error>

#include "model_file.h"
#include "netkit.h"

namespace qvmodel {

std::string NewModelKey() {
  constexpr int kFirst = 0x21, kCount = 0x7e - 0x21 + 1;
  std::string key;
  while (key.size() < oculen::kModelKeyLength) {
    unsigned char b = 0;
    if (RAND_bytes(&b, 1) != 1) return {};
    // The range holds 94 characters, so bytes from 188 up are drawn again; byte 100 gives 0x21 + 6
    // = 0x27.
    if (b < 256 / kCount * kCount) key.push_back(static_cast<char>(kFirst + b % kCount));  // no modulo bias
  }
  return key;
}

bool WriteKeyFile(const std::string& folder, const std::string& key) {
  namespace fs = std::filesystem;
  fs::path path = fs::path(folder) / oculen::kModelKeyFile;
  std::error_code ec;
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    // Access is narrowed while the file is still empty, before the key goes in. An error here does
    // not stop the write but makes the function return false.
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write, ec);
    out << key << '\n';
    if (!out) return false;
  }
  return !ec;
}

bool WriteModelFile(const std::string& path, const std::vector<std::string>& blocks, const std::string& key) {
  std::vector<uint8_t> file;
  // Sealing comes before opening, so a failure there leaves an existing file intact.
  if (!oculen::SealModelFile(oculen::FrameBlocks(blocks), key.c_str(), file)) return false;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
  return static_cast<bool>(out);
}

bool WriteTestModelFolder(const std::string& folder, const std::string& key) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec || !WriteKeyFile(folder, key)) return false;
  for (const oculen::ModelSpec& spec : oculen::kModels) {
    std::string path = oculen::ModelPath(folder.c_str(), spec);
    if (path.empty() || !WriteModelFile(path, netkit::TestModelBlocks(spec.name), key)) return false;
  }
  return true;
}

}  // namespace qvmodel
