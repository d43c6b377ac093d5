/*
 * Builds fingerprint-like pictures from a phase function, so the place, direction and kind of each
 * planted point follow from the formula and not from image analysis. A seed gives a finger, the
 * finger's seed and an index give an impression, and rendering walks the output pixels, maps each
 * one back into the finger and darkens it by the cosine of the phase there. The truth goes the
 * other way: points are classified in finger coordinates, then mapped forward into the picture and
 * dropped near its rim. Both directions share one mapping, so a change to one must be matched in
 * the other. Random values come from seeded sequences, where adding or removing a draw changes
 * those after it.
 */
#include "synth.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <numbers>
#include <ostream>

namespace fpsynth {
namespace {

constexpr double kPi = std::numbers::pi;
// Midpoint of pixel indices 0..255 and 0..359, so a half turn maps the pixel grid onto itself.
constexpr double kCentreX = 127.5;
constexpr double kCentreY = 179.5;

// splitmix64: the same numbers on every platform and library.
class Random {
 public:
  explicit Random(std::uint64_t seed) : state_(seed) {}
  std::uint64_t Next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // The top 53 bits fill a double's mantissa, giving values from 0 up to but not including 1.
  double Uniform() { return static_cast<double>(Next() >> 11) * 0x1.0p-53; }
  double Uniform(double lo, double hi) { return lo + (hi - lo) * Uniform(); }
  double Normal() {
    // Uniform can return 0, whose logarithm is minus infinity; the floor keeps the result finite.
    const double u1 = std::max(Uniform(), 1e-300);
    const double u2 = Uniform();
    return std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * kPi * u2);
  }

 private:
  std::uint64_t state_;
};

// g is a distance in pixels along the wave vector, and one period of it is one full turn of phase.
// With period 9, a bump of amplitude 18 shifts the pattern at its centre by two ridges.
double Carrier(const Finger& f, double x, double y) {
  double g = x * std::cos(f.carrierAngle) + y * std::sin(f.carrierAngle);
  for (const Bump& b : f.bumps) {
    const double d2 = (x - b.x) * (x - b.x) + (y - b.y) * (y - b.y);
    g += b.amplitude * std::exp(-d2 / (2.0 * b.sigma * b.sigma));
  }
  return 2.0 * kPi * g / f.period + f.phase;
}

// The phase without spiral `skip`.
double PhaseWithout(const Finger& f, double x, double y, std::size_t skip) {
  double psi = Carrier(f, x, y);
  for (std::size_t i = 0; i < f.spirals.size(); ++i) {
    if (i == skip) continue;
    const Spiral& s = f.spirals[i];
    psi += s.polarity * std::atan2(y - s.y, x - s.x);
  }
  return psi;
}

// Brings a phase difference into -pi..pi. This removes the 2 pi jump that atan2 makes across its
// cut, which would otherwise look like a huge gradient.
double Wrap(double a) { return std::remainder(a, 2.0 * kPi); }

int ToUnits256(double radians) {
  const int a = static_cast<int>(std::lround(radians * 128.0 / kPi));
  // The remainder of a negative number is negative in C++, hence the second step: -pi/2 gives -64,
  // then 192.
  return ((a % 256) + 256) % 256;
}

// Kind and direction of spiral k. The ridge flow's wave vector is the
// gradient of the rest of the field; the extra line leaves the point along
// u = p * (ky, -kx) / |k|, and it is a ridge (an ending) when the phase
// along that ray is near 0, a valley (so the ridges fork towards u) else.
TruthMinutia MinutiaOf(const Finger& f, std::size_t k) {
  const Spiral& s = f.spirals[k];
  // Central difference over one pixel. Spiral k is left out because its own angle has no gradient
  // at its centre.
  const double h = 0.5;
  const double kx = Wrap(PhaseWithout(f, s.x + h, s.y, k) - PhaseWithout(f, s.x - h, s.y, k)) / (2 * h);
  const double ky = Wrap(PhaseWithout(f, s.x, s.y + h, k) - PhaseWithout(f, s.x, s.y - h, k)) / (2 * h);
  const double ux = s.polarity * ky;
  const double uy = -s.polarity * kx;
  const double angle = std::atan2(uy, ux);
  const double along = PhaseWithout(f, s.x, s.y, k) + s.polarity * angle;
  return TruthMinutia{s.x, s.y, ToUnits256(angle), std::cos(along) > 0 ? kRidgeEnding : kBifurcation};
}

double Phase(const Finger& f, double x, double y) {
  // An index past the last spiral matches none, so the full sum is taken.
  return PhaseWithout(f, x, y, f.spirals.size());
}

// Holds a reference, so the impression must outlive the mapping.
struct Mapping {
  const Impression& im;
  double c, s;
  explicit Mapping(const Impression& i) : im(i), c(std::cos(i.rotation)), s(std::sin(i.rotation)) {}

  // Takes impression coordinates. ToFinger can therefore subtract the warp directly, while
  // ToImpression has to solve for it.
  void Warp(double qx, double qy, double& wx, double& wy) const {
    wx = im.warp * std::sin(2 * kPi * qy / im.warpPeriodY + im.warpPhase);
    wy = im.warp * std::sin(2 * kPi * qx / im.warpPeriodX + 1.3 * im.warpPhase);
  }
  // Impression point q to finger point p.
  void ToFinger(double qx, double qy, double& px, double& py) const {
    double wx, wy;
    Warp(qx, qy, wx, wy);
    const double vx = qx - kCentreX - im.dx - wx;
    const double vy = qy - kCentreY - im.dy - wy;
    px = c * vx + s * vy + kCentreX;
    py = -s * vx + c * vy + kCentreY;
  }
  // Finger point p to impression point q (the warp is solved by iteration).
  void ToImpression(double px, double py, double& qx, double& qy) const {
    const double rx = c * (px - kCentreX) - s * (py - kCentreY) + kCentreX + im.dx;
    const double ry = s * (px - kCentreX) + c * (py - kCentreY) + kCentreY + im.dy;
    qx = rx;
    qy = ry;
    // Solves q = r + warp(q). With a warp of at most 3 pixels and periods of 150 and 190, each
    // pass cuts the error to about an eighth or less, so eight passes leave far less than the
    // truth file's two decimals.
    for (int i = 0; i < 8; ++i) {
      double wx, wy;
      Warp(qx, qy, wx, wy);
      qx = rx + wx;
      qy = ry + wy;
    }
  }
  // Footprint: 1 inside, falling to 0 across the rim.
  double Mask(double x, double y, double* ellipse = nullptr) const {
    const double ex = (x - im.maskX) / im.maskRx;
    const double ey = (y - im.maskY) / im.maskRy;
    const double e = ex * ex + ey * ey;
    if (ellipse) *ellipse = e;
    if (e >= 1.0) return 0.0;
    if (e <= 0.8) return 1.0;
    const double t = (1.0 - e) / 0.2;
    return t * t * (3 - 2 * t);
  }
};

void BoxBlur3(Image& img) {
  // A separate output keeps already blurred neighbours out of later sums.
  Image out(img.size());
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      int sum = 0, n = 0;
      for (int dy = -1; dy <= 1; ++dy) {
        for (int dx = -1; dx <= 1; ++dx) {
          const int xx = x + dx, yy = y + dy;
          if (xx < 0 || yy < 0 || xx >= kWidth || yy >= kHeight) continue;
          sum += img[static_cast<std::size_t>(yy * kWidth + xx)];
          ++n;
        }
      }
      // n is 9 inside, 6 on an edge and 4 in a corner; adding n / 2 rounds to nearest.
      out[static_cast<std::size_t>(y * kWidth + x)] = static_cast<std::uint8_t>((sum + n / 2) / n);
    }
  }
  img.swap(out);
}

// A single planted minutia in straight stripes; `target` is the phase along
// the minutia's ray: 0 makes an ending, pi a bifurcation.
Rendered SingleMinutiaFixture(double x, double y, double carrierAngle, double target) {
  Finger f;
  f.period = 9.0;
  f.carrierAngle = carrierAngle;
  f.spirals.push_back(Spiral{x, y, 1});
  const double g = x * std::cos(carrierAngle) + y * std::sin(carrierAngle);
  const double kx = 2 * kPi / f.period * std::cos(carrierAngle);
  const double ky = 2 * kPi / f.period * std::sin(carrierAngle);
  // Same direction as MinutiaOf finds for polarity 1. Subtracting it and the carrier's value at
  // the point leaves exactly the target as the phase along the ray. For a carrier angle of pi, kx
  // is negative and ky about 0, so the direction is pi/2, or 64 units.
  const double angle = std::atan2(-kx, ky);
  f.phase = target - 2 * kPi * g / f.period - angle;
  Impression im;
  im.maskRx = 112.0;
  im.maskRy = 165.0;
  im.background = 220.0;
  im.contrast = 170.0;
  return Render(f, im);
}

}  // namespace

Finger MakeFinger(std::uint64_t seed) {
  Random rng(seed * 0x2545F4914F6CDD1Dull + 17);
  Finger f;
  f.period = rng.Uniform(7.5, 10.5);
  f.carrierAngle = rng.Uniform(0.0, kPi);
  f.phase = rng.Uniform(0.0, 2 * kPi);
  for (int i = 0; i < 3; ++i) {
    const double amplitude = rng.Uniform(10.0, 30.0) * (rng.Uniform() < 0.5 ? -1 : 1);
    f.bumps.push_back(Bump{rng.Uniform(40, 216), rng.Uniform(50, 310), amplitude,
                           rng.Uniform(40.0, 80.0)});
  }
  // Truncation makes this a whole number: a draw of 42.9 gives 42.
  const int target = static_cast<int>(rng.Uniform(28, 43));
  // The limit on tries ends the loop when no room is left, so a finger may hold fewer points than
  // the target.
  for (int tries = 0; tries < 4000 && static_cast<int>(f.spirals.size()) < target; ++tries) {
    const double a = rng.Uniform(0, 2 * kPi);
    // The square root spreads points evenly over the ellipse's area; without it they would crowd
    // the centre.
    const double r = std::sqrt(rng.Uniform());
    const double x = kCentreX + 100.0 * r * std::cos(a);
    const double y = kCentreY + 145.0 * r * std::sin(a);
    // Keeps points at least 22 pixels apart, more than two ridge periods even at the widest 10.5.
    const bool crowded = std::any_of(f.spirals.begin(), f.spirals.end(), [&](const Spiral& s) {
      return (s.x - x) * (s.x - x) + (s.y - y) * (s.y - y) < 22.0 * 22.0;
    });
    if (!crowded) f.spirals.push_back(Spiral{x, y, rng.Uniform() < 0.5 ? -1 : 1});
  }
  return f;
}

Impression MakeImpression(std::uint64_t fingerSeed, int index) {
  Impression im;
  im.noiseSeed = fingerSeed * 1000003ull + static_cast<std::uint64_t>(index) + 1;
  // Render seeds its noise with noiseSeed itself, so the parameters here start from a different
  // state.
  Random rng(im.noiseSeed ^ 0x5DEECE66Dull);
  im.noise = rng.Uniform(3.0, 8.0);
  // Only the noise level is drawn for impression 0; the other fields keep their defaults.
  if (index == 0) return im;
  im.rotation = rng.Uniform(-20.0, 20.0) * kPi / 180.0;
  im.dx = rng.Uniform(-25.0, 25.0);
  im.dy = rng.Uniform(-25.0, 25.0);
  im.warp = rng.Uniform(1.0, 3.0);
  im.warpPhase = rng.Uniform(0.0, 2 * kPi);
  im.maskX = 128.0 + rng.Uniform(-20.0, 20.0);
  im.maskY = 180.0 + rng.Uniform(-20.0, 20.0);
  im.maskRx = rng.Uniform(90.0, 110.0);
  im.maskRy = rng.Uniform(130.0, 160.0);
  im.background = rng.Uniform(190.0, 235.0);
  im.contrast = rng.Uniform(0.6, 1.2) * 150.0;
  im.noise = rng.Uniform(5.0, 25.0);
  im.blurPasses = rng.Uniform() < 0.5 ? 1 : 0;
  im.blotch = rng.Uniform() < 0.3;
  return im;
}

Rendered Render(const Finger& f, const Impression& im) {
  const Mapping map(im);
  Random rng(im.noiseSeed);
  double blotchX = 0, blotchY = 0;
  // These draws come before the pixel noise, so switching the blotch on also changes the noise
  // pattern.
  if (im.blotch) {
    blotchX = im.maskX + rng.Uniform(-50.0, 50.0);
    blotchY = im.maskY + rng.Uniform(-70.0, 70.0);
  }
  std::vector<double> grey(kImageSize);
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      const double m = map.Mask(x, y);
      double v = im.background;
      if (m > 0.0) {
        double px, py;
        map.ToFinger(x, y, px, py);
        // Steeper than a plain cosine and clipped: full ridge from a cosine of 2/3 up, none from
        // -2/3 down.
        const double ridge = std::clamp(0.5 + 0.75 * std::cos(Phase(f, px, py)), 0.0, 1.0);
        double depth = im.contrast;
        if (im.blotch) {
          const double d2 = (x - blotchX) * (x - blotchX) + (y - blotchY) * (y - blotchY);
          // At the blotch's centre 60% of the contrast is lost, 150 becoming 60.
          depth *= 1.0 - 0.6 * std::exp(-d2 / (2.0 * 30.0 * 30.0));
        }
        v -= m * depth * ridge;
      }
      grey[static_cast<std::size_t>(y * kWidth + x)] = v;
    }
  }
  Rendered out;
  out.image.resize(kImageSize);
  for (std::size_t i = 0; i < kImageSize; ++i) {
    const double v = grey[i] + (im.noise > 0 ? im.noise * rng.Normal() : 0.0);
    out.image[i] = static_cast<std::uint8_t>(std::clamp(std::lround(v), 0l, 255l));
  }
  // Runs after the noise, so it softens the grain along with the ridges.
  for (int i = 0; i < im.blurPasses; ++i) BoxBlur3(out.image);

  const int turn = static_cast<int>(std::lround(im.rotation * 128.0 / kPi));
  for (std::size_t k = 0; k < f.spirals.size(); ++k) {
    TruthMinutia t = MinutiaOf(f, k);
    double qx, qy, e;
    map.ToImpression(t.x, t.y, qx, qy);
    // Keeps 12 pixels clear of each image edge.
    if (qx < 12 || qx > 243 || qy < 12 || qy > 347) continue;
    // Mask fills e before the second test reads it. The 0.7 limit is stricter than the
    // full-strength zone, which reaches 0.8.
    if (map.Mask(qx, qy, &e) < 1.0 || e > 0.7) continue;
    t.x = qx;
    t.y = qy;
    // A turn of -20 degrees is -14 units, so direction 5 becomes -9 and then 247.
    t.direction = ((t.direction + turn) % 256 + 256) % 256;
    out.truth.push_back(t);
  }
  return out;
}

Rendered Turn180(const Rendered& r) {
  Rendered out;
  // Reversing the row-major bytes swaps rows and columns at once, which is a half turn. A point at
  // x = 10 moves to 245, and direction 200 becomes 72.
  out.image.assign(r.image.rbegin(), r.image.rend());
  for (TruthMinutia t : r.truth) {
    t.x = (kWidth - 1) - t.x;
    t.y = (kHeight - 1) - t.y;
    t.direction = (t.direction + 128) % 256;
    out.truth.push_back(t);
  }
  return out;
}

Rendered RidgeEndingFixture() { return SingleMinutiaFixture(128.0, 170.0, kPi, 0.0); }
Rendered BifurcationFixture() { return SingleMinutiaFixture(128.0, 180.0, -kPi / 2, kPi); }

void WriteTruth(std::ostream& out, const std::vector<TruthMinutia>& truth,
                const std::string& comment) {
  out << "# fpsynth truth: " << comment << "\n";
  out << "# x y direction(256 units, 0 along +x, growing towards +y) kind(1 ending, 2 bifurcation)\n";
  char line[96];
  for (const TruthMinutia& t : truth) {
    std::snprintf(line, sizeof line, "%.2f %.2f %d %d\n", t.x, t.y, t.direction, t.kind);
    out << line;
  }
}

// The header states the fixed size, so the image must hold kImageSize bytes. Binary mode keeps
// pixel values equal to a newline from being translated.
bool WritePgm(const std::string& path, const Image& image) {
  std::ofstream out(path, std::ios::binary);
  out << "P5\n" << kWidth << " " << kHeight << "\n255\n";
  out.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
  return static_cast<bool>(out);
}

bool ReadPgm(const std::string& path, Image& image) {
  std::ifstream in(path, std::ios::binary);
  std::string magic;
  int w = 0, h = 0, max = 0;
  in >> magic >> w >> h >> max;
  // Accepts just the size and depth WritePgm produces, and leaves image untouched on refusal. A
  // short pixel block also returns false, but by then image has been resized.
  if (!in || magic != "P5" || w != kWidth || h != kHeight || max != 255) return false;
  // Consumes the single whitespace byte after 255; otherwise the picture would shift by one pixel.
  in.get();
  image.resize(kImageSize);
  in.read(reinterpret_cast<char*>(image.data()), static_cast<std::streamsize>(kImageSize));
  return in.gcount() == static_cast<std::streamsize>(kImageSize);
}

}  // namespace fpsynth
