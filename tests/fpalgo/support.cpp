#include "support.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

#include "fpalgo/template.h"

namespace fpalgo_test {
namespace {

std::vector<std::uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

std::uint32_t Le(const std::vector<std::uint8_t>& d, std::size_t at, int bytes) {
  std::uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | d.at(at + static_cast<std::size_t>(i));
  return v;
}
std::uint32_t Be(const std::vector<std::uint8_t>& d, std::size_t at, int bytes) {
  std::uint32_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | d.at(at + static_cast<std::size_t>(i));
  return v;
}

// Uncompressed 8-bit grey little-endian TIFF with one strip, as the shared
// sets are; the centre 256 x 360 pixels are kept, white outside the print.
bool ReadTiffCentre(const std::string& path, Image& image) {
  const std::vector<std::uint8_t> d = ReadFile(path);
  if (d.size() < 8 || d[0] != 'I' || d[1] != 'I') return false;
  const std::size_t ifd = Le(d, 4, 4);
  const std::size_t entries = Le(d, ifd, 2);
  std::uint32_t width = 0, height = 0, strip = 0, compression = 1, bits = 8;
  for (std::size_t i = 0; i < entries; ++i) {
    const std::size_t e = ifd + 2 + 12 * i;
    const std::uint32_t tag = Le(d, e, 2);
    const std::uint32_t type = Le(d, e + 2, 2);
    const std::uint32_t value = type == 3 ? Le(d, e + 8, 2) : Le(d, e + 8, 4);
    if (tag == 256) width = value;
    if (tag == 257) height = value;
    if (tag == 258) bits = value;
    if (tag == 259) compression = value;
    if (tag == 273) strip = value;
  }
  if (compression != 1 || bits != 8 || std::size_t{strip} + width * height > d.size()) return false;
  image.assign(fpsynth::kImageSize, 255);
  const int ox = (static_cast<int>(width) - fpsynth::kWidth) / 2;
  const int oy = (static_cast<int>(height) - fpsynth::kHeight) / 2;
  for (int y = 0; y < fpsynth::kHeight; ++y) {
    for (int x = 0; x < fpsynth::kWidth; ++x) {
      const int sx = x + ox, sy = y + oy;
      if (sx < 0 || sy < 0 || sx >= static_cast<int>(width) || sy >= static_cast<int>(height)) continue;
      image[static_cast<std::size_t>(y * fpsynth::kWidth + x)] =
          d[strip + static_cast<std::size_t>(sy) * width + static_cast<std::size_t>(sx)];
    }
  }
  return true;
}

// ISO/IEC 19794-2:2005 minutiae. Their frame (given in the record header)
// is taken as centred on the image, like our 256 x 360 frame. ISO angles
// turn counter-clockwise as seen; ours grow towards +y. Whether the
// record's ending direction points along the ridge as ours does is not
// assumed: both templates of a pair are converted alike.
bool ReadIsoMinutiae(const std::string& path, std::vector<Minutia>& out) {
  const std::vector<std::uint8_t> d = ReadFile(path);
  if (d.size() < 28 || std::memcmp(d.data(), "FMR\0 20\0", 8) != 0) return false;
  const int frameWidth = static_cast<int>(Be(d, 14, 2));
  const int frameHeight = static_cast<int>(Be(d, 16, 2));
  const int ox = (frameWidth - fpsynth::kWidth) / 2;
  const int oy = (frameHeight - fpsynth::kHeight) / 2;
  const std::size_t count = d[27];
  out.clear();
  for (std::size_t i = 0; i < count && 28 + 6 * i + 6 <= d.size(); ++i) {
    const std::size_t at = 28 + 6 * i;
    const std::uint32_t a = Be(d, at, 2);
    const int x = static_cast<int>(a & 0x3FFF) - ox;
    const int y = static_cast<int>(Be(d, at + 2, 2) & 0x3FFF) - oy;
    if (x < 0 || x >= fpsynth::kWidth || y < 0 || y >= fpsynth::kHeight) continue;
    const int kind = (a >> 14) == 2 ? 2 : 1;
    out.push_back(Minutia{x, y, (256 - d[at + 4]) % 256, kind});
  }
  return true;
}

}  // namespace

Template TemplateFromMinutiae(const std::vector<Minutia>& minutiae, std::uint8_t fingerCode,
                              int quality) {
  fpalgo::MinutiaeSet set{};
  for (const Minutia& m : minutiae) {
    if (set.count == fpalgo::kMaxMinutiae) break;
    fpalgo::MinutiaeEntry& e = set.entries[set.count++];
    e.x = static_cast<std::uint16_t>(std::clamp(m.x, 0, 255));
    e.y = static_cast<std::uint16_t>(std::clamp(m.y, 0, 359));
    e.kind = static_cast<std::uint8_t>(m.kind);
    e.direction = static_cast<std::uint8_t>(m.direction & 0xFF);
  }
  fpalgo::PackedMinutiae packed{};
  fpalgo::PackMinutiae(set, packed);
  Template t{};
  fpalgo::WritePackedTemplate(packed, fpalgo::kAlgorithmCode, fingerCode, quality, t.data());
  return t;
}

std::vector<Minutia> FromTruth(const std::vector<fpsynth::TruthMinutia>& truth) {
  std::vector<Minutia> out;
  for (const auto& t : truth) {
    out.push_back(Minutia{static_cast<int>(t.x + 0.5), static_cast<int>(t.y + 0.5), t.direction,
                          t.kind});
  }
  return out;
}

std::string SharedDataDir() {
  const std::string dir = FPALGO_SHARED_DATA;
  std::error_code ec;
  return std::filesystem::is_directory(dir, ec) ? dir : std::string();
}

std::vector<RealPrint> LoadRealPrints(const std::string& database) {
  std::vector<RealPrint> prints;
  const std::string root = SharedDataDir();
  if (root.empty()) return prints;
  for (int finger = 101; finger <= 110; ++finger) {
    for (int impression = 1; impression <= 8; ++impression) {
      const std::string stem = std::to_string(finger) + "_" + std::to_string(impression);
      RealPrint p;
      p.name = database + "/" + stem;
      p.finger = finger;
      p.impression = impression;
      const std::string base = root + "/" + database + "/" + stem;
      if (ReadTiffCentre(base + ".tif", p.image) && ReadIsoMinutiae(base + ".iso", p.reference)) {
        prints.push_back(std::move(p));
      }
    }
  }
  return prints;
}

std::vector<Template> CraftedTemplates() {
  std::vector<Template> out;
  auto header = [](int count, bool own) {
    Template t{};
    fpalgo::WriteEmptyTemplate(t.data(), own ? fpalgo::kAlgorithmCode : 0x13, 99, fpalgo::kTemplateKind);
    t[6] = 255;
    t[19] = static_cast<std::uint8_t>(count);
    return t;
  };
  auto put = [](Template& t, int i, int x, int y, int d) {
    std::uint8_t* r = t.data() + 31 + 4 * i;
    r[0] = static_cast<std::uint8_t>(x);
    r[1] = static_cast<std::uint8_t>(y);
    r[2] = static_cast<std::uint8_t>(d);
    r[3] = static_cast<std::uint8_t>(0xFC | ((d >> 8) & 1) << 1 | ((y >> 8) & 1));
  };
  for (bool own : {true, false}) {
    Template dense = header(120, own);  // a 10 x 12 block of neighbours
    for (int i = 0; i < 120; ++i) put(dense, i, 100 + (i % 10) * 2, 100 + (i / 10) * 2, (i * 37) % 512);
    out.push_back(dense);
    Template corner = header(120, own);  // the far corner of the 9-bit frame
    for (int i = 0; i < 120; ++i) put(corner, i, 255 - (i % 4) * 3, 511 - (i / 4) * 2, 511);
    out.push_back(corner);
    Template grid = header(112, own);  // spread out: the longest pair lists
    for (int i = 0; i < 112; ++i) put(grid, i, (i % 8) * 36, (i / 8) * 36 + 20, (i * 91) % 360);
    out.push_back(grid);
    Template same = header(120, own);  // one point many times
    for (int i = 0; i < 120; ++i) put(same, i, 128, 180, i * 3);
    out.push_back(same);
    Template ends = grid;  // singular points at the ends of the frame
    const std::uint8_t far[9] = {0, 1, 0xFE, 255, 254, 0xFF, 128, 0, 0xFF};
    std::memcpy(ends.data() + 22, far, 9);
    out.push_back(ends);
    Template garbage = header(255, own);  // a count past the record area
    std::mt19937 rng(7);
    for (int i = 31; i < 511; ++i) garbage[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(rng());
    garbage[19] = 255;
    const std::uint8_t singular[9] = {255, 255, 0xFF, 0, 0, 0xFF, 1, 255, 0xFF};
    std::memcpy(garbage.data() + 22, singular, 9);
    out.push_back(garbage);
  }
  for (Template& t : out) fpalgo::StoreTemplateCheckByte(t.data());
  return out;
}


}  // namespace fpalgo_test
