#pragma once
// Font files as the system's font configuration chooses them.
#include <string>

#include "platform/api.h"

namespace qv::fonts {

struct FontFile {
  std::string path;  // empty when nothing matches
  int index = 0;     // face within the file
};

// The file fontconfig matches for a pattern such as "黑体,sans-serif:lang=zh-cn".
// Looked up in a configuration of its own, released again: the library's
// default one would stay for the life of the process.
QV_PLATFORM_API FontFile MatchFont(const char* pattern);

}  // namespace qv::fonts
