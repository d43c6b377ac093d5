// Templates from ISO/IEC 19794-2:2005 minutiae records, for tests and
// benchmarks on real prints with reference minutiae.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support.h"

namespace fpalgo_test {

// How the record's frame is brought into our 256 x 360 frame.
enum class IsoFit {
  kScale,  // one scale for both axes so that the whole frame fits, centred
  kCrop,   // the record's own scale, centred on the minutiae's bounding box
};

struct IsoRecord {
  int frameWidth = 0;
  int frameHeight = 0;
  int quality = 0;  // finger quality of the first view, 0..100
  std::vector<Minutia> minutiae;  // record frame, our direction convention
};

// The first finger view of a record; nothing on a malformed record.
std::optional<IsoRecord> ParseIsoRecord(const std::vector<std::uint8_t>& bytes);

// Minutiae in our frame; those falling outside it are left out.
std::vector<Minutia> FitIsoMinutiae(const IsoRecord& record, IsoFit fit);

// The 512-byte template (finger code 99). The record's quality when it
// gives one, else `defaultQuality`.
Template IsoTemplate(const IsoRecord& record, IsoFit fit, int defaultQuality = 60);

// One print of the shared sets as a template, or nothing when absent.
std::optional<Template> IsoTemplateFromFile(const std::string& path, IsoFit fit = IsoFit::kScale,
                                            int defaultQuality = 60);

}  // namespace fpalgo_test
