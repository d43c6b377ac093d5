// Ridge enhancement with kernels matched to direction and period, the
// binarisation against a period-sized local mean and the hole fill.
#include <array>
#include <cmath>
#include <cstdlib>

#include "fpalgo/extraction_stages.h"
#include "plane_ops.h"

namespace fpalgo {
namespace {

using namespace detail;

// Stored base directions (dy, dx, weight) by period class.
constexpr EnhanceKernel kY0[4] = {
    {{{0, 1, 176}, {-1, 0, 0}, {-2, 0, -137}, {-3, 0, -147}, {-4, 0, -20}}},
    {{{0, 1, 176}, {-2, 0, -37}, {-3, 0, -141}, {-4, 0, -103}, {-5, 0, -23}}},
    {{{0, 1, 176}, {-2, 0, 0}, {-3, 0, -123}, {-4, 0, -124}, {-5, 0, -57}}},
    {{{0, 1, 175}, {-2, 0, 0}, {-3, 0, -88}, {-4, 0, -126}, {-5, 0, -89}}},
};
// The weights sum to -128, as in the other stored kernels. Taps are applied at +offset and
// -offset, which makes -256 and cancels the centre's 256, so a flat area gives 0.
constexpr EnhanceKernel kY5Class0{{{0, 1, 176}, {-1, 0, 0}, {-2, 1, -174}, {-3, 1, -130}, {-4, 2, 0}}};
constexpr EnhanceKernel kY5Class3{{{0, 1, 176}, {-2, 1, 0}, {-3, 1, -111}, {-4, 2, -125}, {-5, 2, -68}}};
constexpr EnhanceKernel kY10[4] = {
    {{{1, 1, 176}, {-1, 1, -16}, {-2, 2, -288}, {-3, 3, 0}, {-4, 4, 0}}},
    {{{1, 1, 176}, {-2, 2, -187}, {-3, 3, -117}, {-4, 4, 0}, {-5, 5, 0}}},
    {{{1, 1, 176}, {-2, 2, -143}, {-3, 3, -142}, {-4, 4, -19}, {-5, 5, 0}}},
    {{{1, 1, 175}, {-2, 2, -89}, {-3, 3, -152}, {-4, 4, -62}, {-5, 5, 0}}},
};

// The base directions not stored: taps on the normal by the sampling rule
// (class 0 at 1..4 pixels, the others at 2..5), weights interpolated in the
// direction between the stored rows of the class, and the sum brought back
// to -128 on the strongest tap.
EnhanceKernel Interpolated(int y, int cls, const EnhanceKernel& lo, const EnhanceKernel& hi, int yLo,
                           int yHi) {
  const double phi = y * 4.5 * M_PI / 180.0;
  const double t = std::tan(phi);
  EnhanceKernel k{};
  // Tap 0 lies along the ridge: (0, 1) up to y = 5, then (1, 1) from y = 6, where the tangent is
  // 0.51.
  k.tap[0] = EnhanceTap{static_cast<std::int8_t>(std::lround(t)), 1, lo.tap[0].weight};
  const double f = static_cast<double>(y - yLo) / (yHi - yLo);
  int sum = k.tap[0].weight;
  int strongest = 1;
  for (int i = 1; i < 5; ++i) {
    const int dist = cls == 0 ? i : i + 1;
    // Weights are paired by tap index, so lo and hi must belong to the same class and thus share
    // their tap distances.
    const int w = static_cast<int>(std::lround((1 - f) * lo.tap[i].weight + f * hi.tap[i].weight));
    k.tap[i] = EnhanceTap{static_cast<std::int8_t>(-dist), static_cast<std::int8_t>(std::lround(dist * t)),
                          static_cast<std::int16_t>(w)};
    sum += w;
    if (w < k.tap[strongest].weight) strongest = i;
  }
  // Keeps the zero response on flat areas despite rounding. For y = 5 in class 1 the weights 176,
  // -112, -129, -52, -12 sum to -129, so the strongest tap goes from -129 to -128.
  k.tap[strongest].weight = static_cast<std::int16_t>(k.tap[strongest].weight - 128 - sum);
  return k;
}

std::array<std::array<EnhanceKernel, 40>, 4> BuildKernels() {
  std::array<std::array<EnhanceKernel, 40>, 4> k{};
  for (int cls = 0; cls < 4; ++cls) {
    auto& row = k[static_cast<std::size_t>(cls)];
    row[0] = kY0[cls];
    row[10] = kY10[cls];
    if (cls == 0) {
      row[5] = kY5Class0;
    } else if (cls == 3) {
      row[5] = kY5Class3;
    } else {
      row[5] = Interpolated(5, cls, kY0[cls], kY10[cls], 0, 10);
    }
    // The order of these blocks matters: this one needs row[5], and the mirrored directions below
    // need the rows before them.
    for (int y = 1; y <= 4; ++y) row[static_cast<std::size_t>(y)] = Interpolated(y, cls, row[0], row[5], 0, 5);
    for (int y = 6; y <= 9; ++y) row[static_cast<std::size_t>(y)] = Interpolated(y, cls, row[5], row[10], 5, 10);
    for (int y = 11; y <= 20; ++y) {
      // Mirrors direction 20 - y about the diagonal by swapping row and column. The extra negation
      // has no effect, since taps are used with both signs. Direction 20 gets (0, 1) as (-1, 0), a
      // vertical ridge.
      EnhanceKernel m = row[static_cast<std::size_t>(20 - y)];
      for (EnhanceTap& tap : m.tap) {
        const std::int8_t dy = tap.dy;
        tap.dy = static_cast<std::int8_t>(-tap.dx);
        tap.dx = static_cast<std::int8_t>(-dy);
      }
      row[static_cast<std::size_t>(y)] = m;
    }
    for (int y = 21; y <= 39; ++y) {
      // Mirrors direction 40 - y by negating the row offset: direction 30 takes (1, 1) from
      // direction 10 as (-1, 1).
      EnhanceKernel m = row[static_cast<std::size_t>(40 - y)];
      for (EnhanceTap& tap : m.tap) tap.dy = static_cast<std::int8_t>(-tap.dy);
      row[static_cast<std::size_t>(y)] = m;
    }
  }
  return k;
}

// Cell F value for a pixel of rows 1..357 and columns 1..252.
int PixelFrequency(const std::uint8_t* frequency, int y, int x) {
  return frequency[((y - 1) / 3) * kCols + (x - 1) / 3];
}

}  // namespace

// The table is built on the first call and shared afterwards. direction must not be negative,
// because % would then yield a negative index.
const EnhanceKernel& RidgeEnhanceKernel(int periodClass, int direction) noexcept {
  static const std::array<std::array<EnhanceKernel, 40>, 4> kernels = BuildKernels();
  return kernels[static_cast<std::size_t>(std::clamp(periodClass, 0, 3))][static_cast<std::size_t>(direction % 40)];
}

int PeriodClass(int f) noexcept {
  if (f <= 48) return 0;
  if (f <= 80) return 1;
  if (f <= 112) return 2;
  return 3;
}

void EnhanceRidges(std::uint8_t* image, const std::uint8_t* orientation,
                   const std::uint8_t* frequency) noexcept {
  // Taps read unmodified pixels up to 5 rows away, so results wait in the ring. Cell row r-2 can
  // be written back once row r is done: row r+1 reads from pixel row 3r-1 onwards, which lies in
  // cell row r-1.
  CellRowRing ring;
  for (int r = 0; r < kRows; ++r) {
    const bool interiorRow = r >= 2 && r <= kRows - 3;
    for (int c = 0; c < kCols; ++c) {
      const int f = frequency[r * kCols + c];
      // Rounds 120 codes to 40 directions: 2, 3 and 4 give 1, while 119 gives 40, which wraps to
      // 0.
      const EnhanceKernel& k = RidgeEnhanceKernel(PeriodClass(f), ((Code(orientation[r * kCols + c]) + 1) / 3) % 40);
      // Two cells of margin put the first interior pixel at 7, so tap offsets of up to 5 stay
      // inside the image without a test.
      const bool interior = interiorRow && c >= 2 && c <= kCols - 3;
      for (int py = 0; py < 3; ++py) {
        const int y = 3 * r + 1 + py;
        for (int px = 0; px < 3; ++px) {
          const int x = 3 * c + 1 + px;
          const int p = y * W + x;
          const int centre = image[p];
          if (f == 0) {
            ring.Row(r, py)[x] = static_cast<std::uint8_t>(centre);
            continue;
          }
          int sum;
          if (interior) {
            sum = 256 * centre;
            for (const EnhanceTap& t : k.tap) {
              const int off = t.dy * W + t.dx;
              sum += t.weight * (image[p + off] + image[p - off]);
            }
          } else {
            sum = 0;
            for (const EnhanceTap& t : k.tap) {
              for (const int sign : {1, -1}) {
                const int ty = y + sign * t.dy, tx = x + sign * t.dx;
                if (ty < 0 || ty >= H || tx < 0 || tx >= W) continue;
                // Equals the interior formula when no tap is missing, since the doubled weights
                // total -256 and subtracting the centre each time supplies 256 * centre. A tap
                // outside the image counts as equal to the centre.
                sum += t.weight * (image[ty * W + tx] - centre);
              }
            }
          }
          // 0x7F00 is 127 * 256: no response gives mid-grey 127, and a sum of 25600 gives 227.
          ring.Row(r, py)[x] = static_cast<std::uint8_t>(std::clamp((sum + 0x7F00) >> 8, 0, 255));
        }
      }
    }
    ring.Flush(image, r - 2);
  }
  // The loop writes back two rows behind, so the last two cell rows are still waiting.
  ring.Flush(image, kRows - 2);
  ring.Flush(image, kRows - 1);
}

void BinariseRidges(std::uint8_t* image, const std::uint8_t* frequency) noexcept {
  constexpr int kRadius[3] = {3, 5, 7};
  // The image is overwritten row by row, so the input rows are kept here. Radius 7 subtracts row
  // y-8 after row y+7 has entered, which takes 16 rows.
  constexpr int kSlots = 16;
  std::uint8_t ring[kSlots * W];  // input rows y - 8 .. y + 7
  std::int32_t prefix[W + 1];
  // Column sums per radius over the input rows, kept in the ring.
  for (int y = 0; y < 7; ++y) std::memcpy(ring + (y % kSlots) * W, image + y * W, W);
  std::int32_t sums[3][W] = {};
  for (int k = 0; k < 3; ++k) {
    for (int y = 0; y < kRadius[k]; ++y) {
      for (int x = 0; x < W; ++x) sums[k][x] += image[y * W + x];
    }
  }
  for (int y = 0; y < H; ++y) {
    if (y + 7 < H) std::memcpy(ring + ((y + 7) % kSlots) * W, image + (y + 7) * W, W);
    for (int k = 0; k < 3; ++k) {
      const int r = kRadius[k];
      if (y + r < H) {
        const std::uint8_t* row = ring + ((y + r) % kSlots) * W;
        for (int x = 0; x < W; ++x) sums[k][x] += row[x];
      }
      if (y - r - 1 >= 0) {
        const std::uint8_t* row = ring + ((y - r - 1) % kSlots) * W;
        for (int x = 0; x < W; ++x) sums[k][x] -= row[x];
      }
    }
    std::uint8_t* out = image + y * W;
    const std::uint8_t* in = ring + (y % kSlots) * W;
    // Rows outside the cell grid become white. The column sums were already updated above, so they
    // stay in step for the next row.
    if (y < 1 || y > 357) {
      std::memset(out, 255, W);
      continue;
    }
    int lastClass = -1;
    for (int x = 0; x < W; ++x) {
      if (x < 1 || x > 252) {
        out[x] = 255;
        continue;
      }
      const int f = PixelFrequency(frequency, y, x);
      if (f == 0) {
        out[x] = 255;
        continue;
      }
      const int k = f <= 71 ? 0 : (f <= 119 ? 1 : 2);
      // Prefix sums hold for one radius and one row; a run of pixels in the same class shares
      // them.
      if (k != lastClass) {
        prefix[0] = 0;
        for (int j = 0; j < W; ++j) prefix[j + 1] = prefix[j] + sums[k][j];
        lastClass = k;
      }
      const int r = kRadius[k];
      const int lo = std::max(0, x - r), hi = std::min(W - 1, x + r);
      const int rowsIn = std::min(H - 1, y + r) - std::max(0, y - r) + 1;
      const int count = rowsIn * (hi - lo + 1);
      // Compares the pixel with the window mean without dividing. At y = 1, x = 100 and radius 3
      // the clipped window has 5 * 7 = 35 pixels; 120 * 35 = 4200 against a sum of 4235 gives 0. A
      // tie gives 255.
      out[x] = in[x] * count >= prefix[hi + 1] - prefix[lo] ? 255 : 0;
    }
  }
}

// Blackens 4-connected white areas of fewer than 30 pixels. During the scan 1 marks the pixels in
// the queue and 2 those of areas to keep.
void RemoveSmallBlobs(std::uint8_t* image) noexcept {
  constexpr int kLimit = 30;
  int queue[kLimit];
  for (int start = 0; start < static_cast<int>(kImageSize); ++start) {
    if (image[start] != 255) continue;
    int head = 0, tail = 0;
    bool touched = false;
    queue[tail++] = start;
    image[start] = 1;
    // Stops at 30 pixels, which bounds the queue. The rest of a large area is still 255 and is met
    // again by later starts.
    while (head < tail && tail < kLimit) {
      const int p = queue[head++];
      const int y = p / W, x = p % W;
      const int next[4] = {y > 0 ? p - W : -1, x + 1 < W ? p + 1 : -1, y + 1 < H ? p + W : -1,
                           x > 0 ? p - 1 : -1};
      for (const int q : next) {
        if (q < 0) continue;
        // A leftover piece may be small by itself; contact with a 2 shows that it belongs to a
        // kept area.
        if (image[q] == 2) touched = true;
        if (image[q] != 255 || tail >= kLimit) continue;
        image[q] = 1;
        queue[tail++] = q;
      }
    }
    const bool complete = head == tail && tail < kLimit;
    const std::uint8_t mark = complete && !touched ? 0 : 2;
    for (int i = 0; i < tail; ++i) image[queue[i]] = mark;
  }
  // Kept areas still carry the mark 2 and return to 255 here.
  for (std::size_t i = 0; i < kImageSize; ++i) {
    if (image[i] != 0) image[i] = 255;
  }
}

}  // namespace fpalgo
