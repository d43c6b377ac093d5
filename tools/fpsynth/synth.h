// Synthetic fingerprints with known minutiae.
//
// A finger is a phase field: a carrier wave bent by a few smooth bumps, plus
// one spiral term p * atan2 per planted minutia. Ridges are dark where the
// cosine of the phase is near 1; each spiral point makes exactly one ridge
// ending or bifurcation, so the truth comes with the picture. Impressions
// evaluate the field at inverse-mapped points (rotation, translation, mild
// warp), under a footprint mask, with contrast changes, noise and blur.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

namespace fpsynth {

inline constexpr int kWidth = 256;
inline constexpr int kHeight = 360;
inline constexpr std::size_t kImageSize = 92160;

using Image = std::vector<std::uint8_t>;  // kWidth x kHeight, top row first

enum Kind { kRidgeEnding = 1, kBifurcation = 2 };

// Direction in 256 units per turn, 0 along +x, growing towards +y (image
// down): along the ridge for an ending, into the fork for a bifurcation.
struct TruthMinutia {
  double x;
  double y;
  int direction;
  int kind;
};

struct Spiral {
  double x;
  double y;
  int polarity;  // +1 or -1
};
struct Bump {
  double x;
  double y;
  double amplitude;  // pixels of carrier displacement
  double sigma;
};
struct Finger {
  double period = 9.0;
  double carrierAngle = 0.0;  // radians; the carrier's wave vector
  double phase = 0.0;
  std::vector<Bump> bumps;
  std::vector<Spiral> spirals;
};

struct Impression {
  double rotation = 0.0;  // radians, turning the finger about the image centre
  double dx = 0.0;
  double dy = 0.0;
  double warp = 0.0;  // pixels
  double warpPeriodX = 150.0;
  double warpPeriodY = 190.0;
  double warpPhase = 0.0;
  double maskX = 128.0;  // footprint ellipse in image coordinates
  double maskY = 180.0;
  double maskRx = 105.0;
  double maskRy = 150.0;
  double background = 215.0;
  double contrast = 150.0;
  double noise = 0.0;  // standard deviation of grey levels
  int blurPasses = 0;
  bool blotch = false;
  std::uint64_t noiseSeed = 1;
};

struct Rendered {
  Image image;
  std::vector<TruthMinutia> truth;
};

Finger MakeFinger(std::uint64_t seed);
// Impression 0 is the finger laid straight; the others are moved, turned,
// warped and cropped.
Impression MakeImpression(std::uint64_t fingerSeed, int index);
Rendered Render(const Finger& finger, const Impression& impression);
// The impression turned by 180 degrees: the reversed image.
Rendered Turn180(const Rendered& rendered);

// Geometry fixtures: clean stripes with one minutia at a known place.
// Ending at (128, 170), ridge running down from it (direction 64).
Rendered RidgeEndingFixture();
// Bifurcation at (128, 180), the fork opening to the left (direction 128).
Rendered BifurcationFixture();

void WriteTruth(std::ostream& out, const std::vector<TruthMinutia>& truth,
                const std::string& comment);
bool WritePgm(const std::string& path, const Image& image);
bool ReadPgm(const std::string& path, Image& image);

}  // namespace fpsynth
