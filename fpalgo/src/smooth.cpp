// Image smoothing and contrast normalisation: the 3 x 3 mean, box means,
// local contrast stretch, cross smoothing and smoothing along the ridges.
#include <array>
#include <cmath>
#include <cstdlib>

#include "fpalgo/extraction_stages.h"
#include "plane_ops.h"

namespace fpalgo {
namespace {

using namespace detail;

// Centre weights of codes 0..29; 31..59 are the transposes of 29..1.
constexpr int kCentreWeights[30] = {46, 46, 48, 46, 46, 46, 46, 48, 48, 46, 46, 48, 44, 46, 48,
                                    48, 48, 48, 46, 50, 52, 52, 50, 50, 50, 52, 54, 54, 52, 50};

// Taps are weight, dy, dx and are applied on both sides of the centre, so each kernel must satisfy
// centre + 2 * sum of taps = 256; here 46 + 2 * 105.
constexpr RidgeKernel kCode0{46, 5, {{21, 0, 1}, {21, 0, 2}, {21, 0, 3}, {21, 0, 4}, {21, 0, 5}}};
constexpr RidgeKernel kCode15{
    48, 7, {{13, 0, 1}, {10, 1, 1}, {23, 1, 2}, {23, 1, 3}, {8, 1, 4}, {14, 2, 4}, {13, 2, 5}}};
constexpr RidgeKernel kCode30{
    48, 6, {{31, 1, 1}, {31, 2, 2}, {19, 3, 3}, {8, 3, 4}, {8, 4, 3}, {7, 4, 4}}};
constexpr RidgeKernel kCode60{46, 5, {{21, 1, 0}, {21, 2, 0}, {21, 3, 0}, {21, 4, 0}, {21, 5, 0}}};

// Codes 1..29 other than 15: the seven pixels (within 5 of the centre)
// nearest the line at 1.5 * code degrees on its forward side, weights
// falling off with the distance along the line.
RidgeKernel GenerateKernel(int code) {
  const double theta = code * 1.5 * M_PI / 180.0;
  const double c = std::cos(theta), s = std::sin(theta);
  struct Candidate {
    double off, along;
    int dy, dx;
  };
  std::array<Candidate, 121> all{};
  int n = 0;
  for (int dy = -5; dy <= 5; ++dy) {
    for (int dx = -5; dx <= 5; ++dx) {
      const double along = dx * c + dy * s;
      // Keeps the forward half only, which also excludes the centre; SmoothAlongRidges mirrors
      // each tap through the centre.
      if (along <= 0.0) continue;
      all[static_cast<std::size_t>(n++)] = Candidate{std::abs(-dx * s + dy * c), along, dy, dx};
    }
  }
  std::sort(all.begin(), all.begin() + n, [](const Candidate& a, const Candidate& b) {
    return a.off != b.off ? a.off < b.off : a.along < b.along;
  });
  RidgeKernel k{};
  k.centre = kCentreWeights[code];
  k.taps = 7;
  std::sort(all.begin(), all.begin() + 7,
            [](const Candidate& a, const Candidate& b) { return a.along < b.along; });
  double total = 0;
  double raw[7];
  for (int i = 0; i < 7; ++i) {
    raw[i] = std::exp(-all[static_cast<std::size_t>(i)].along * all[static_cast<std::size_t>(i)].along / 32.0);
    total += raw[i];
  }
  const int half = (256 - k.centre) / 2;
  int used = 0;
  for (int i = 0; i < 7; ++i) {
    const int w = static_cast<int>(std::lround(raw[i] * half / total));
    k.tap[i] = RidgeTap{static_cast<std::int16_t>(w), static_cast<std::int8_t>(all[static_cast<std::size_t>(i)].dy),
                        static_cast<std::int8_t>(all[static_cast<std::size_t>(i)].dx)};
    used += w;
  }
  // Rounding seven weights separately can miss half by a few units. The nearest tap absorbs the
  // difference, keeping the total at 256, which the shift by 8 in SmoothAlongRidges relies on.
  k.tap[0].weight = static_cast<std::int16_t>(k.tap[0].weight + half - used);
  return k;
}

// Swapping dy and dx reflects the line about the 45 degree diagonal, turning code c into 60 - c.
RidgeKernel Transpose(const RidgeKernel& k, int centre) {
  RidgeKernel t = k;
  t.centre = centre;
  for (int i = 0; i < k.taps; ++i) t.tap[i] = RidgeTap{k.tap[i].weight, k.tap[i].dx, k.tap[i].dy};
  return t;
}

// Negating dx turns an angle of t into 180 - t degrees, so code c becomes 120 - c.
RidgeKernel MirrorX(const RidgeKernel& k) {
  RidgeKernel m = k;
  for (int i = 0; i < k.taps; ++i) m.tap[i].dx = static_cast<std::int8_t>(-k.tap[i].dx);
  return m;
}

std::array<RidgeKernel, 120> BuildKernels() {
  std::array<RidgeKernel, 120> k{};
  for (int code = 1; code < 30; ++code) k[static_cast<std::size_t>(code)] = GenerateKernel(code);
  k[0] = kCode0;
  k[15] = kCode15;
  k[30] = kCode30;
  k[60] = kCode60;
  // Order matters: codes 31..59 copy 29..1, so kCode15 must already be in place for code 45, and
  // codes 61..119 copy 59..1, so they come after this loop.
  for (int code = 31; code < 60; ++code) {
    k[static_cast<std::size_t>(code)] =
        Transpose(k[static_cast<std::size_t>(60 - code)], kCentreWeights[60 - code]);
  }
  for (int code = 61; code < 120; ++code) {
    k[static_cast<std::size_t>(code)] = MirrorX(k[static_cast<std::size_t>(120 - code)]);
  }
  return k;
}

}  // namespace

const RidgeKernel& RidgeSmoothingKernel(int code) noexcept {
  static const std::array<RidgeKernel, 120> kernels = BuildKernels();
  return kernels[static_cast<std::size_t>(code % 120)];
}

void BoxSmooth3x3(std::uint8_t* plane, int width, int height) noexcept {
  // Copies of the input rows above, at and below the current one.
  std::uint8_t above[W], here[W], below[W];
  if (width != W || height < 1) return;
  std::memcpy(here, plane, W);
  for (int y = 0; y < height; ++y) {
    const bool hasAbove = y > 0, hasBelow = y + 1 < height;
    if (hasBelow) std::memcpy(below, plane + (y + 1) * W, W);
    int column[W];
    for (int x = 0; x < W; ++x) {
      column[x] = here[x] + (hasAbove ? above[x] : 0) + (hasBelow ? below[x] : 0);
    }
    const int rowsIn = 1 + hasAbove + hasBelow;
    for (int x = 0; x < W; ++x) {
      const int lo = std::max(0, x - 1), hi = std::min(W - 1, x + 1);
      int sum = 0;
      for (int k = lo; k <= hi; ++k) sum += column[k];
      plane[y * W + x] = static_cast<std::uint8_t>(sum / (rowsIn * (hi - lo + 1)));
    }
    // The row in here must move to above before it is overwritten; both hold input values, since
    // the plane's own row is already smoothed.
    std::memcpy(above, here, W);
    std::memcpy(here, below, W);
  }
}

void BoxBlur(std::uint8_t* plane, int radius) noexcept {
  // Sixteen rows are the 2r + 2 that BoxMeanInPlace needs at r = 7, hence the clamp; radius 0
  // leaves the plane as it is.
  std::uint8_t ring[16 * W];
  BoxMeanInPlace(plane, std::clamp(radius, 0, 7), ring);
}

void WideBoxMean(std::uint8_t* plane, std::uint8_t* scratch) noexcept {
  // Radius 127 needs 2 * 127 + 2 = 256 rows of W bytes in scratch.
  BoxMeanInPlace(plane, 127, scratch);
}

// The image must be followed by working space in the same buffer: one image each for mean and
// deviation, then the 256-row ring.
void NormaliseLocalContrast(std::uint8_t* plane) noexcept {
  std::uint8_t* mean = plane + kImageSize;
  std::uint8_t* deviation = plane + 2 * kImageSize;
  std::uint8_t* ring = plane + 3 * kImageSize;
  std::memcpy(mean, plane, kImageSize);
  BoxBlur(mean, 4);
  for (std::size_t i = 0; i < kImageSize; ++i) {
    deviation[i] = static_cast<std::uint8_t>(std::abs(plane[i] - mean[i]));
  }
  WideBoxMean(deviation, ring);
  for (std::size_t i = 0; i < kImageSize; ++i) {
    const int m = mean[i];
    if (m == 0) continue;
    const int s = deviation[i];
    const int x = plane[i];
    // Stretches mean - deviation to mean + deviation onto 0..255, clipped to the byte range. With
    // m = 100, s = 20 and x = 110 the range is 80..120 and v = 30 * 255 / 40 = 191. With s = 0 one
    // of the first two branches takes every x, so nothing divides by zero.
    const int lo = s < m ? m - s : 0;
    const int hi = m < 255 - s ? m + s : 255;
    int v;
    if (x <= lo) {
      v = 0;
    } else if (x >= hi) {
      v = 255;
    } else {
      v = (x - lo) * 255 / (hi - lo);  // lo < x < hi, so hi - lo > 0
    }
    plane[i] = static_cast<std::uint8_t>(v);
  }
  BoxSmooth3x3(plane, W, H);
}

// Weights are 5 for the pixel and 1 for each of its four neighbours; the outermost pixels are
// copied. The planes must not overlap, since each row still reads the unsmoothed row above it.
void SmoothCross5(std::uint8_t* destination, const std::uint8_t* source) noexcept {
  std::memcpy(destination, source, W);
  std::memcpy(destination + (H - 1) * W, source + (H - 1) * W, W);
  for (int y = 1; y < H - 1; ++y) {
    const std::uint8_t* s = source + y * W;
    std::uint8_t* d = destination + y * W;
    d[0] = s[0];
    d[W - 1] = s[W - 1];
    for (int x = 1; x < W - 1; ++x) {
      d[x] = static_cast<std::uint8_t>((5 * s[x] + s[x - W] + s[x + W] + s[x - 1] + s[x + 1]) / 9);
    }
  }
}

void SmoothAlongRidges(std::uint8_t* plane, const std::uint8_t* orientation) noexcept {
  // Tap offsets inside the plane per code, resolved once.
  struct Offsets {
    int at[120][7];
  };
  static const Offsets offsets = [] {
    Offsets o{};
    for (int code = 0; code < 120; ++code) {
      const RidgeKernel& k = RidgeSmoothingKernel(code);
      for (int t = 0; t < k.taps; ++t) o.at[code][t] = k.tap[t].dy * W + k.tap[t].dx;
    }
    return o;
  }();
  CellRowRing ring;
  for (int r = 0; r < kRows; ++r) {
    // Taps reach up to 5 pixels and cell row 2 starts at pixel 7, so two cells of margin allow the
    // unchecked offsets.
    const bool interiorRow = r >= 2 && r <= kRows - 3;
    for (int c = 0; c < kCols; ++c) {
      const int code = Code(orientation[r * kCols + c]) % 120;
      const RidgeKernel& k = RidgeSmoothingKernel(code);
      const int* off = offsets.at[code];
      const bool interior = interiorRow && c >= 2 && c <= kCols - 3;
      for (int py = 0; py < 3; ++py) {
        const int y = 3 * r + 1 + py;
        std::uint8_t* out = ring.Row(r, py);
        for (int px = 0; px < 3; ++px) {
          const int x = 3 * c + 1 + px;
          const int p = y * W + x;
          int sum = k.centre * plane[p];
          int value;
          if (interior) {
            for (int t = 0; t < k.taps; ++t) sum += k.tap[t].weight * (plane[p + off[t]] + plane[p - off[t]]);
            value = sum >> 8;
          } else {
            // Near the border, taps outside the image are skipped, so the sum is divided by the
            // weights actually used instead of 256; the centre weight keeps the divisor above 0.
            int weight = k.centre;
            for (int t = 0; t < k.taps; ++t) {
              for (const int sign : {1, -1}) {
                const int ty = y + sign * k.tap[t].dy, tx = x + sign * k.tap[t].dx;
                if (ty < 0 || ty >= H || tx < 0 || tx >= W) continue;
                sum += k.tap[t].weight * plane[ty * W + tx];
                weight += k.tap[t].weight;
              }
            }
            value = sum / weight;
          }
          out[x] = static_cast<std::uint8_t>(std::clamp(value, 0, 255));
        }
      }
    }
    // Cell row r + 1 reads back to pixel row 3r - 1, past the end of cell row r - 2 at 3r - 3, so
    // that one can be written now. It must be, as cell row r + 1 reuses its ring slot.
    ring.Flush(plane, r - 2);
  }
  // The loop has flushed up to kRows - 3; the last two cell rows are still in the ring.
  ring.Flush(plane, kRows - 2);
  ring.Flush(plane, kRows - 1);
}

}  // namespace fpalgo
