#pragma once
// Whole-buffer reads and writes on file descriptors.
#include <cstddef>
#include <cstdint>

namespace selvane {

// Writes all size bytes; false when the file takes fewer.
bool WriteAll(int fd, const void* data, size_t size);
// Reads until size bytes are in or the file ends; the bytes read.
size_t ReadUpTo(int fd, void* buffer, size_t size);

}  // namespace selvane
