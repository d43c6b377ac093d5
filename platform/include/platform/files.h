#pragma once
// Whole-file reads and writes of paths that callers (and pages) name. Only
// regular files will do: a FIFO or device would block the caller's thread.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/api.h"

namespace qv::files {

enum class ReadStatus { kOk, kMissing, kNotRegular, kTooLarge, kFailed };

// Reads the regular file at path (a link as the last part counts as no
// regular file) of at most maxBytes bytes.
QV_PLATFORM_API ReadStatus ReadRegularFile(const char* path, size_t maxBytes, std::vector<uint8_t>& content);
// Replaces the content of the file at path, creating it (owner only) when
// missing; false when it is no regular file or the write fails.
QV_PLATFORM_API bool WriteRegularFile(const char* path, const void* data, size_t size);
// True when path names a regular file itself (not a link to one).
QV_PLATFORM_API bool IsRegularFile(const char* path);
// A folder of the user's own for files of name: under the runtime folder, or
// under /tmp; made when missing; empty when no such private folder can be had.
QV_PLATFORM_API std::string PrivateTempDirectory(const char* name);

}  // namespace qv::files
