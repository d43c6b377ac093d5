// Entry points of the fingerprint algorithm, as the fingerprint API calls
// them: 1 for success, -9 when the algorithm is not initialised or memory
// is short. No exception leaves these functions.
#pragma once

#include <cstdint>

namespace fpalgo {

inline constexpr std::int32_t kAlgOk = 1;
inline constexpr std::int32_t kAlgFailed = -9;

// AlgInit and AlgFree count: the algorithm stays initialised while any
// caller is between its AlgInit and its AlgFree, so concurrent callers never
// clear it under each other. AlgFree never counts below zero.
std::int32_t AlgInit() noexcept;
std::int32_t AlgFree() noexcept;
bool AlgInitialised() noexcept;

// Writes the four characters "1401", no terminator.
std::int32_t AlgGetCode(char* buffer) noexcept;

// image: 92160 bytes read; tmpl: 512 bytes written only on success.
std::int32_t AlgExtract(std::int32_t ignored, std::int32_t fingerCode, const std::uint8_t* image,
                        std::uint8_t* tmpl) noexcept;
// Writes one byte, the image quality 0..100.
std::int32_t AlgQuality(const std::uint8_t* image, std::uint8_t* quality) noexcept;
// Reads 512 + 512 bytes, never writes them; similarity written only on 1.
std::int32_t AlgMatch(const std::uint8_t* first, const std::uint8_t* second,
                      float* similarity) noexcept;

}  // namespace fpalgo
