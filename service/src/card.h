#pragma once
// Identity-card commands: the card record, the photo files and the decoder.
#include <cstddef>
#include <cstdint>
#include <string>

namespace selvane {

// CardData: text, encoded photo and two fingerprint features of one card.
constexpr size_t kCardDataSize = 2304;
constexpr size_t kCardTextSize = 256;
constexpr size_t kWltOffset = 256;
constexpr size_t kWltSize = 1024;
constexpr size_t kFeature1Offset = 1280;
constexpr size_t kFeature2Offset = 1792;
constexpr size_t kCardFeatureSize = 512;
constexpr size_t kTypeOffset = 248;
constexpr size_t kIdPhotoBmpSize = 38862;

// Folder of photo.wlt and photo.bmp, and the decoder library. By default the
// folder "photo" and the file libWltRS.so beside the program; tests point
// them elsewhere.
void SetCardFiles(std::string photoDirectory, std::string decoderPath);

// Writes the 1024 photo bytes to fd and closes it: 0, or -1 when fewer were
// written.
int WriteWltFile(const uint8_t* photo, int fd);
// Loads the decoder, calls GetBmp(wltPath, 1) and unloads it again: 0, -1 the
// library did not load, -2 it has no GetBmp, -3 GetBmp did not answer 1.
int DecodeWltPhoto(const std::string& decoderPath, const std::string& wltPath);

}  // namespace selvane
