#pragma once
// Files and folders that the service and the libraries read or keep private.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/api.h"

namespace qv::fs {

enum class ReadStatus {
  kOk,
  kMissing,     // no such file
  kNotRegular,  // a folder, FIFO, device or (with kNoFollow) a link
  kTooLarge,    // more than maxBytes
  kUntrusted,   // (with kTrusted) owned by someone else or writable by others
  kFailed,      // any other error
};

enum ReadFlags : unsigned {
  kNoFollow = 1,  // a link in the last part of the path is refused
  kTrusted = 2,   // owned by this user or root, writable by no one else
};

// Reads a whole regular file of at most maxBytes into out. Never blocks on a
// FIFO or device, which a caller holding a lock could not afford.
QV_PLATFORM_API ReadStatus ReadRegularFile(const std::string& path, size_t maxBytes, std::vector<uint8_t>& out,
                                           unsigned flags = 0);

// Makes the folder (mode 0700) when missing; true only when it is a real
// folder, not a link, owned by this user and writable by no one else.
QV_PLATFORM_API bool PrivateDirectory(const std::string& dir);

}  // namespace qv::fs

namespace qv::lib {

// Loads a shared library from an absolute path only: a search path could load
// someone else's code. nullptr when the path is relative or does not load.
QV_PLATFORM_API void* LoadByPath(const std::string& absolutePath);
QV_PLATFORM_API void* Symbol(void* library, const char* name);
QV_PLATFORM_API void Unload(void* library);

}  // namespace qv::lib
