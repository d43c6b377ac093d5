#include "support.h"

#include <tiffio.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "fpalgo/template.h"

namespace fpalgo_test {
namespace {

std::vector<std::uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

std::uint32_t Be(const std::vector<std::uint8_t>& d, std::size_t at, int bytes) {
  std::uint32_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | d.at(at + static_cast<std::size_t>(i));
  return v;
}

// The whole grey image, through libtiff.
bool ReadTiff(const std::string& path, std::vector<std::uint8_t>& pixels, int& width, int& height) {
  TIFF* tif = TIFFOpen(path.c_str(), "r");
  if (tif == nullptr) return false;
  std::uint32_t w = 0, h = 0;
  std::uint16_t bits = 0, samples = 1;
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
  TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &samples);
  bool ok = bits == 8 && samples == 1 && w > 0 && h > 0 &&
            TIFFScanlineSize(tif) == static_cast<tmsize_t>(w);
  if (ok) {
    pixels.assign(static_cast<std::size_t>(w) * h, 0);
    for (std::uint32_t y = 0; y < h && ok; ++y) {
      ok = TIFFReadScanline(tif, pixels.data() + static_cast<std::size_t>(y) * w, y) == 1;
    }
  }
  TIFFClose(tif);
  width = static_cast<int>(w);
  height = static_cast<int>(h);
  return ok;
}

// Bilinear resampling by `scale` (new size = old size * scale).
std::vector<std::uint8_t> Resample(const std::vector<std::uint8_t>& src, int width, int height,
                                   double scale, int& outWidth, int& outHeight) {
  outWidth = static_cast<int>(std::lround(width * scale));
  outHeight = static_cast<int>(std::lround(height * scale));
  std::vector<std::uint8_t> out(static_cast<std::size_t>(outWidth) * outHeight);
  for (int y = 0; y < outHeight; ++y) {
    const double sy = std::clamp((y + 0.5) / scale - 0.5, 0.0, height - 1.0);
    const int y0 = static_cast<int>(sy), y1 = std::min(y0 + 1, height - 1);
    const double fy = sy - y0;
    for (int x = 0; x < outWidth; ++x) {
      const double sx = std::clamp((x + 0.5) / scale - 0.5, 0.0, width - 1.0);
      const int x0 = static_cast<int>(sx), x1 = std::min(x0 + 1, width - 1);
      const double fx = sx - x0;
      const auto at = [&](int yy, int xx) { return src[static_cast<std::size_t>(yy) * width + xx]; };
      const double v = (1 - fy) * ((1 - fx) * at(y0, x0) + fx * at(y0, x1)) +
                       fy * ((1 - fx) * at(y1, x0) + fx * at(y1, x1));
      out[static_cast<std::size_t>(y) * outWidth + x] = static_cast<std::uint8_t>(std::lround(v));
    }
  }
  return out;
}

// How a database image was fitted to our frame: its own size, the scale to
// 500 dpi and the corner of our frame in the resampled image.
struct FrameFit {
  int width = 0;
  int height = 0;
  double scale = 1.0;
  int frameX = 0;
  int frameY = 0;
};

// The 256 x 360 frame from the centre of the print at 500 dpi; `scale` is
// 500 / the database's resolution (DB2 is 569 dpi). The offset of the
// frame inside the resampled image is kept in `fit` for the minutiae.
bool ReadTiffFrame(const std::string& path, Image& image, FrameFit& fit) {
  std::vector<std::uint8_t> pixels;
  int width = 0, height = 0;
  if (!ReadTiff(path, pixels, width, height)) return false;
  fit.width = width;
  fit.height = height;
  if (fit.scale != 1.0) pixels = Resample(pixels, width, height, fit.scale, width, height);
  const int frameX = (width - fpsynth::kWidth) / 2;
  const int frameY = (height - fpsynth::kHeight) / 2;
  fit.frameX = frameX;
  fit.frameY = frameY;
  image.assign(fpsynth::kImageSize, 255);
  for (int y = 0; y < fpsynth::kHeight; ++y) {
    for (int x = 0; x < fpsynth::kWidth; ++x) {
      const int sx = x + frameX, sy = y + frameY;
      if (sx < 0 || sy < 0 || sx >= width || sy >= height) continue;
      image[static_cast<std::size_t>(y * fpsynth::kWidth + x)] =
          pixels[static_cast<std::size_t>(sy) * width + sx];
    }
  }
  return true;
}

// ISO/IEC 19794-2:2005 minutiae. The reference extractor worked on the
// whole image resampled to its 300 x 400 frame (given in the record header;
// measured: this fit puts about 80 % of the reference minutiae next to
// ours, a centred cut about 35 %). Its points are taken back to the image
// and then through the same resampling and cut as our frame. ISO angles
// turn counter-clockwise as seen; ours grow towards +y. Both put an
// ending's direction along its ridge.
bool ReadIsoMinutiae(const std::string& path, const FrameFit& fit, std::vector<Minutia>& out) {
  const std::vector<std::uint8_t> d = ReadFile(path);
  if (d.size() < 28 || std::memcmp(d.data(), "FMR\0 20\0", 8) != 0) return false;
  const int isoWidth = static_cast<int>(Be(d, 14, 2));
  const int isoHeight = static_cast<int>(Be(d, 16, 2));
  if (isoWidth == 0 || isoHeight == 0) return false;
  const double sx = static_cast<double>(fit.width) / isoWidth * fit.scale;
  const double sy = static_cast<double>(fit.height) / isoHeight * fit.scale;
  const std::size_t count = d[27];
  out.clear();
  for (std::size_t i = 0; i < count && 28 + 6 * i + 6 <= d.size(); ++i) {
    const std::size_t at = 28 + 6 * i;
    const std::uint32_t a = Be(d, at, 2);
    const int x = static_cast<int>(std::lround((a & 0x3FFF) * sx)) - fit.frameX;
    const int y = static_cast<int>(std::lround((Be(d, at + 2, 2) & 0x3FFF) * sy)) - fit.frameY;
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

double DatabaseScale(const std::string& database) {
  return database.find("db2") != std::string::npos ? 500.0 / 569.0 : 1.0;
}

bool LoadRealPrint(const std::string& name, RealPrint& print) {
  const std::string root = SharedDataDir();
  const std::size_t slash = name.find('/');
  const std::size_t underscore = name.rfind('_');
  if (root.empty() || slash == std::string::npos || underscore == std::string::npos ||
      underscore < slash) {
    return false;
  }
  const std::string database = name.substr(0, slash);
  print.name = name;
  print.finger = std::atoi(name.c_str() + slash + 1);
  print.impression = std::atoi(name.c_str() + underscore + 1);
  const std::string base = root + "/" + name;
  FrameFit fit;
  fit.scale = DatabaseScale(database);
  return ReadTiffFrame(base + ".tif", print.image, fit) &&
         ReadIsoMinutiae(base + ".iso", fit, print.reference);
}

std::vector<RealPrint> LoadRealPrints(const std::string& database) {
  std::vector<RealPrint> prints;
  if (SharedDataDir().empty()) return prints;
  for (int finger = 101; finger <= 110; ++finger) {
    for (int impression = 1; impression <= 8; ++impression) {
      RealPrint p;
      if (LoadRealPrint(database + "/" + std::to_string(finger) + "_" + std::to_string(impression), p)) {
        prints.push_back(std::move(p));
      }
    }
  }
  return prints;
}

}  // namespace fpalgo_test
