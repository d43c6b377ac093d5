#pragma once
// Image sizes read from the headers of the common formats, before anything is
// decoded, so that a lying header cannot make the codec library allocate for
// an absurd image.
#include <cstddef>
#include <cstdint>

namespace qv::img {

// True with the sizes when the data is a PNG, JPEG, portable any-map, TIFF or
// WebP whose header tells them.
bool ProbeSize(const uint8_t* data, size_t length, uint32_t& width, uint32_t& height);

// True when the data is a PNG or JPEG that ends before its end (the IEND
// chunk, the end-of-image marker): the codec library would hand on the part
// it could decode as if it were the whole image.
bool EndsEarly(const uint8_t* data, size_t length);

}  // namespace qv::img
