#pragma once
// Making model folders: the key file, enciphered model files, and a folder of
// test networks.
#include <string>
#include <vector>

namespace qvmodel {

// 17 random printable characters (no space).
std::string NewModelKey();
// Writes the folder's key file, readable by its owner only.
bool WriteKeyFile(const std::string& folder, const std::string& key);
// Writes one enciphered model file of the given blocks.
bool WriteModelFile(const std::string& path, const std::vector<std::string>& blocks, const std::string& key);
// Creates the folder with a key file and all seven model files made of the
// test networks.
bool WriteTestModelFolder(const std::string& folder, const std::string& key);

}  // namespace qvmodel
