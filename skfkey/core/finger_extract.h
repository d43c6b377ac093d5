#pragma once
// The key library's host extraction: fpalgo's stages in a lighter variant
// (contrast normalised at half size, one enhancement round, no branch
// measurement), the template written without the own-template transform,
// and a digest that the key checks.
#include <cstdint>

#include "fpalgo/extract.h"

namespace tessik {

constexpr int kExtractOk = 1;
constexpr int kExtractFlagClear = -9;
constexpr int kExtractNoMemory = -2;
constexpr std::size_t kTemplateLength = 512;
constexpr std::size_t kDigestAt = 490;  // the check byte before the digest, then the digest

// Set by the caller around each extraction; the extraction refuses to run
// while it is clear. One per thread, so that one thread's verification never
// clears it under another's.
int& ExtractorFlag();

const fpalgo::ExtractionStages& KeyExtractionStages();

// Half-size stages of the variant, on 256 x 360 planes.
constexpr int kHalfWidth = 128;
constexpr int kHalfHeight = 180;
void HalveImage(const std::uint8_t* image, std::uint8_t* half);
void DoubleImage(const std::uint8_t* half, std::uint8_t* image);
void NormaliseHalfContrast(std::uint8_t* half);

// 1 (template written), -9 (flag clear), -2 (no memory).
int HostExtract(const std::uint8_t* image, std::uint8_t* tpl);
// 1 with the digest in bytes 490..511, 0 when it could not be computed.
int AddTemplateDigest(std::uint8_t* tpl);
// HostExtract's result with the digest added, 0 when the digest failed.
int ExtractKeyTemplate(const std::uint8_t* image, std::uint8_t* tpl);

}  // namespace tessik
