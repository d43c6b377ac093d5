/*
 * Turns a fingerprint image into a template that carries a masked SHA-1 digest of its own leading
 * bytes. ExtractKeyTemplate has HostExtract run the extraction stages listed in
 * KeyExtractionStages, then AddTemplateDigest seals the result. Work happens in local buffers and
 * reaches the caller's template by a final copy. The extractor flag belongs to the calling thread
 * and must be non-zero there before an extraction.
 */
#include "finger_extract.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "../../service/src/sha1.h"
#include "apdu.h"
#include "fpalgo/extraction_stages.h"
#include "fpalgo/template.h"

namespace tessik {

namespace {

constexpr std::size_t kHalfSize = static_cast<std::size_t>(kHalfWidth) * kHalfHeight;
constexpr int kMeanRadius = 3;       // 7 x 7
constexpr int kDeviationRadius = 4;  // 9 x 9
constexpr int kFlatRange = 4;
constexpr int kMinimumMinutiae = 7;
constexpr std::size_t kDigestLength = 20;

// Clipped square mean of radius r on the half image, truncating.
void HalfBoxMean(const std::uint8_t* in, std::uint8_t* out, int r) {
  for (int y = 0; y < kHalfHeight; ++y) {
    for (int x = 0; x < kHalfWidth; ++x) {
      // Dividing by the pixels actually visited keeps borders from darkening: at radius 3 a corner
      // averages 16 pixels, the interior 49.
      int sum = 0, n = 0;
      for (int yy = std::max(0, y - r); yy <= std::min(kHalfHeight - 1, y + r); ++yy)
        for (int xx = std::max(0, x - r); xx <= std::min(kHalfWidth - 1, x + r); ++xx, ++n) sum += in[yy * kHalfWidth + xx];
      out[y * kHalfWidth + x] = static_cast<std::uint8_t>(sum / n);
    }
  }
}

// The normalisation hook: halved, normalised at half size, doubled back.
void NormaliseAtHalfSize(std::uint8_t* plane) {
  std::uint8_t half[kHalfSize];
  HalveImage(plane, half);
  NormaliseHalfContrast(half);
  DoubleImage(half, plane);
}

// The working image of the ridge stages: the smoothed image halved and
// doubled again.
void HalveAndDouble(std::uint8_t* plane) {
  // Pixels on even rows and columns survive unchanged; the others become means of those
  // neighbours, which drops the finest detail.
  std::uint8_t half[kHalfSize];
  HalveImage(plane, half);
  DoubleImage(half, plane);
}

// Starts at 0 in each thread, so setting it in one thread enables nothing in another.
thread_local int tExtractorFlag = 0;

}  // namespace

int& ExtractorFlag() { return tExtractorFlag; }

void HalveImage(const std::uint8_t* image, std::uint8_t* half) {
  for (int y = 0; y < kHalfHeight; ++y)
    for (int x = 0; x < kHalfWidth; ++x) half[y * kHalfWidth + x] = image[2 * y * fpalgo::kImageWidth + 2 * x];
}

void DoubleImage(const std::uint8_t* half, std::uint8_t* image) {
  auto at = [&](int y, int x) {
    // Clamping repeats the last row and column, so the outermost odd pixels have a neighbour to
    // average with.
    return static_cast<int>(half[std::min(y, kHalfHeight - 1) * kHalfWidth + std::min(x, kHalfWidth - 1)]);
  };
  for (int y = 0; y < fpalgo::kImageHeight; ++y) {
    for (int x = 0; x < fpalgo::kImageWidth; ++x) {
      const int sy = y / 2, sx = x / 2;
      int v;
      if (y % 2 == 0 && x % 2 == 0) {
        v = at(sy, sx);
      } else if (y % 2 == 0) {
        v = (at(sy, sx) + at(sy, sx + 1)) / 2;
      } else if (x % 2 == 0) {
        v = (at(sy, sx) + at(sy + 1, sx)) / 2;
      } else {
        // Means truncate: neighbours 10 and 13 on a row give 11 between them.
        v = (at(sy, sx) + at(sy, sx + 1) + at(sy + 1, sx) + at(sy + 1, sx + 1)) / 4;
      }
      image[y * fpalgo::kImageWidth + x] = static_cast<std::uint8_t>(v);
    }
  }
}

void NormaliseHalfContrast(std::uint8_t* half) {
  // Both statistics are complete before the first pixel is overwritten, so the in-place result
  // does not feed back into them.
  std::uint8_t mean[kHalfSize], deviation[kHalfSize], spread[kHalfSize];
  HalfBoxMean(half, mean, kMeanRadius);
  for (std::size_t i = 0; i < kHalfSize; ++i) deviation[i] = static_cast<std::uint8_t>(std::abs(half[i] - mean[i]));
  HalfBoxMean(deviation, spread, kDeviationRadius);
  for (std::size_t i = 0; i < kHalfSize; ++i) {
    const int m = mean[i], s = spread[i], x = half[i];
    const int lo = s <= m ? m - s : 0;
    const int hi = std::min(m + s, 255);
    // Nearly flat areas keep their values, which avoids stretching noise and also rules out a
    // division by zero.
    if (hi - lo <= kFlatRange) continue;
    // With mean 100 and spread 20 the range is 80 to 120, so a pixel of 90 becomes 10 * 255 / 40 =
    // 63.
    half[i] = static_cast<std::uint8_t>(x >= hi ? 255 : x > lo ? (x - lo) * 255 / (hi - lo) : 0);
  }
}

const fpalgo::ExtractionStages& KeyExtractionStages() {
  // The entries are positional, so a skipped stage needs its nullptr to keep the later ones in
  // place.
  static constexpr fpalgo::ExtractionStages kStages{
      &fpalgo::BoxSmooth3x3,
      &NormaliseAtHalfSize,
      &fpalgo::SmoothAlongRidges,
      nullptr,  // the frequency comes from the working image itself
      &fpalgo::AnalyseBlocksCoarse,
      nullptr,  // no second orientation map, so one enhancement round
      nullptr,
      &fpalgo::EstimateRidgeFrequency,
      &fpalgo::EnhanceRidges,
      &fpalgo::BinariseRidges,
      &fpalgo::RemoveSmallBlobs,
      &fpalgo::ThinRidges,
      &fpalgo::DetectCandidates,
      &fpalgo::PruneMinutiae,
      &fpalgo::SelectMinutiae,
      &HalveAndDouble,
  };
  return kStages;
}

namespace {

// The key library's template writer: the empty template unless enough
// minutiae were found; no own-template transform, finger code 99.
void BuildKeyTemplate(fpalgo::AlgWorkspace& work, std::uint8_t* tpl) {
  // Written first, so a failed extraction still leaves a well-formed empty template; HostExtract
  // then answers kExtractOk all the same.
  fpalgo::WriteEmptyTemplate(tpl, fpalgo::kAlgorithmCode, fpalgo::kNoFingerCode, fpalgo::kTemplateKind);
  fpalgo::PackedMinutiae packed;
  int quality = 0;
  if (fpalgo::ExtractMinutiae(work, packed, quality, KeyExtractionStages()) != 0) return;
  fpalgo::WritePackedTemplate(packed, fpalgo::kAlgorithmCode, fpalgo::kNoFingerCode, quality, tpl,
                              fpalgo::TemplateForm::kPlain);
}

}  // namespace

int HostExtract(const std::uint8_t* image, std::uint8_t* tpl) {
  // This return and the one for lack of memory leave tpl untouched.
  if (!ExtractorFlag()) return kExtractFlagClear;
  std::unique_ptr<fpalgo::AlgWorkspace> work(new (std::nothrow) fpalgo::AlgWorkspace());
  if (!work) return kExtractNoMemory;
  std::memcpy(work->Plane(0), image, fpalgo::kImageSize);
  std::uint8_t local[kTemplateLength] = {};
  BuildKeyTemplate(*work, local);
  // The raw bytes are overwritten before the destructor runs, so AlgWorkspace must not gain
  // members that own memory.
  Wipe(work.get(), sizeof *work);
  std::memcpy(tpl, local, kTemplateLength);
  Wipe(local, sizeof local);
  return kExtractOk;
}

int AddTemplateDigest(std::uint8_t* tpl) {
  std::uint8_t copy[kTemplateLength];
  std::memcpy(copy, tpl, kTemplateLength);
  // Taken before StoreTemplateCheckByte replaces it; this old check byte is the mask and is stored
  // ahead of the digest.
  const std::uint8_t k = copy[fpalgo::kOffsetCheck];
  std::uint8_t digest[kDigestLength];
  if (selvane::Sha1Digest(digest, copy, kDigestAt) != 0) return 0;
  copy[kDigestAt] = k;
  // XOR undoes itself: digest byte 0x3C under mask 0x5A is stored as 0x66, and 0x66 under 0x5A
  // gives 0x3C again. Mask and digest take 21 bytes from kDigestAt.
  for (std::size_t i = 0; i < kDigestLength; ++i) copy[kDigestAt + 1 + i] = digest[i] ^ k;
  // Comes last so that the new check byte is made with the digest already in place.
  fpalgo::StoreTemplateCheckByte(copy);
  std::memcpy(tpl, copy, kTemplateLength);
  Wipe(copy, sizeof copy);
  return 1;
}

int ExtractKeyTemplate(const std::uint8_t* image, std::uint8_t* tpl) {
  std::uint8_t local[kTemplateLength] = {};
  const int result = HostExtract(image, local);
  // Reached even when HostExtract did no work; tpl then receives zeros with a digest, and the
  // returned code is what tells the caller. A digest failure answers 0 and leaves tpl unwritten.
  if (AddTemplateDigest(local) != 1) return 0;
  std::memcpy(tpl, local, kTemplateLength);
  Wipe(local, sizeof local);
  return result;
}

}  // namespace tessik
