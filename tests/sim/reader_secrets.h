#pragma once
// What a genuine reader does with its images, written on the device side
// independently of the library: the image mark it stamps and the answer it
// gives to an authentication challenge.
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace sim {

// Stamps the mark into a 256 x 360 image (other sizes are left alone).
void StampImageMark(std::vector<uint8_t>& image);
// Key taken from the image the reader delivered last.
std::array<uint8_t, 16> AuthKey(const std::vector<uint8_t>& image);
// Two-key triple-DES (EDE, ECB) of the challenge padded to 24 bytes.
std::vector<uint8_t> AuthAnswer(const std::array<uint8_t, 16>& key, const uint8_t* challenge, size_t n,
                                bool badPadding = false);

}  // namespace sim
