/*
 * Turns ISO/IEC 19794-2 minutiae records into templates for the matcher tests. ParseIsoRecord
 * checks the lengths and gives minutiae in the record's own frame, with directions already
 * converted; FitIsoMinutiae then moves them into the 256 x 360 frame, and TemplateFromMinutiae
 * writes the result. IsoTemplateFromFile chains these steps and returns nothing when the file
 * cannot be opened or the record is malformed.
 */
#include "iso_template.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>

namespace fpalgo_test {
namespace {

constexpr int kFrameWidth = 256;
constexpr int kFrameHeight = 360;
constexpr std::size_t kHeaderSize = 24;
constexpr std::size_t kViewHeaderSize = 4;
constexpr std::size_t kMinutiaSize = 6;

// Big-endian: bytes 01 2C give 300. The caller must have checked that at + 1 lies inside the data.
unsigned Be16(const std::vector<std::uint8_t>& d, std::size_t at) {
  return static_cast<unsigned>(d[at] << 8 | d[at + 1]);
}

}  // namespace

std::optional<IsoRecord> ParseIsoRecord(const std::vector<std::uint8_t>& d) {
  // The length is tested first, so the comparison and the fixed header reads stay in bounds.
  if (d.size() < kHeaderSize + kViewHeaderSize || std::memcmp(d.data(), "FMR\0 20\0", 8) != 0) {
    return std::nullopt;
  }
  IsoRecord r;
  r.frameWidth = static_cast<int>(Be16(d, 14));
  r.frameHeight = static_cast<int>(Be16(d, 16));
  if (r.frameWidth <= 0 || r.frameHeight <= 0 || d[22] == 0) return std::nullopt;
  const std::size_t view = kHeaderSize;
  r.quality = std::min<int>(d[view + 2], 100);
  const std::size_t count = d[view + 3];
  // The count comes from the data, so the length is checked again before the loop: 10 minutiae
  // need 24 + 4 + 60 = 88 bytes.
  if (d.size() < view + kViewHeaderSize + count * kMinutiaSize) return std::nullopt;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t at = view + kViewHeaderSize + kMinutiaSize * i;
    const unsigned a = Be16(d, at);
    Minutia m;
    // The top two bits hold the type and the low 14 the coordinate: 0x8064 is type 2 at x = 100.
    m.x = static_cast<int>(a & 0x3FFF);
    m.y = static_cast<int>(Be16(d, at + 2) & 0x3FFF);
    // ISO angles turn counter-clockwise as seen (towards -y); ours towards +y.
    m.direction = (256 - d[at + 4]) % 256;
    m.kind = (a >> 14) == 2 ? 2 : 1;
    r.minutiae.push_back(m);
  }
  return r;
}

std::vector<Minutia> FitIsoMinutiae(const IsoRecord& record, IsoFit fit) {
  // The smaller ratio makes both sides fit: a 512 x 360 frame gives min(0.5, 1) = 0.5.
  const double scale = fit == IsoFit::kCrop
                           ? 1.0
                           : std::min(static_cast<double>(kFrameWidth) / record.frameWidth,
                                      static_cast<double>(kFrameHeight) / record.frameHeight);
  double cx = record.frameWidth / 2.0, cy = record.frameHeight / 2.0;
  if (fit == IsoFit::kCrop && !record.minutiae.empty()) {
    int x0 = record.minutiae[0].x, x1 = x0, y0 = record.minutiae[0].y, y1 = y0;
    for (const Minutia& m : record.minutiae) {
      x0 = std::min(x0, m.x);
      x1 = std::max(x1, m.x);
      y0 = std::min(y0, m.y);
      y1 = std::max(y1, m.y);
    }
    cx = (x0 + x1) / 2.0;
    cy = (y0 + y1) / 2.0;
  }
  std::vector<Minutia> out;
  for (const Minutia& m : record.minutiae) {
    Minutia f = m;
    // The chosen centre lands on (128, 180): with scale 0.5 and cx = 256, x = 300 becomes 150.
    f.x = static_cast<int>(std::lround((m.x - cx) * scale + kFrameWidth / 2.0));
    f.y = static_cast<int>(std::lround((m.y - cy) * scale + kFrameHeight / 2.0));
    if (f.x < 0 || f.x >= kFrameWidth || f.y < 0 || f.y >= kFrameHeight) continue;
    out.push_back(f);
  }
  return out;
}

Template IsoTemplate(const IsoRecord& record, IsoFit fit, int defaultQuality) {
  return TemplateFromMinutiae(FitIsoMinutiae(record, fit), 99,
                              record.quality > 0 ? record.quality : defaultQuality);
}

std::optional<Template> IsoTemplateFromFile(const std::string& path, IsoFit fit, int defaultQuality) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
  const auto record = ParseIsoRecord(bytes);
  if (!record) return std::nullopt;
  return IsoTemplate(*record, fit, defaultQuality);
}

}  // namespace fpalgo_test
