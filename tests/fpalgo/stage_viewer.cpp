// Writes what every extraction step produced, as images, for debugging the
// extraction stage by stage:
//   fpalgo_stage_viewer <image.pgm | fvc2002-db1b/101_1> <output folder>
// Per step NN_<step>: plane0.pgm and plane1.pgm, the maps O1, F and O2
// scaled up to the image size (direction as grey 0..238, background white,
// F times 1.7), and after detection and selection the minutiae drawn on the
// skeleton (endings black squares, bifurcations grey) with a text list.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "fpalgo/extract.h"
#include "support.h"

namespace {

// The result is the stream's state after the write, so a file that cannot be opened gives false
// rather than an exception. The caller must supply width * height bytes, one per pixel, row by
// row.
bool WritePgm(const std::string& path, const std::uint8_t* pixels, int width, int height) {
  std::ofstream out(path, std::ios::binary);
  out << "P5\n" << width << " " << height << "\n255\n";
  out.write(reinterpret_cast<const char*>(pixels), static_cast<std::streamsize>(width) * height);
  return static_cast<bool>(out);
}

// A cell map drawn over the image area, one 3 x 3 block per cell.
std::vector<std::uint8_t> MapImage(const std::uint8_t* map, bool frequency) {
  // Cells start at pixel (1, 1), so row 0, column 0 and whatever lies past the last cell keep this
  // white.
  std::vector<std::uint8_t> image(fpalgo::kImageSize, 255);
  for (int r = 0; r < fpalgo::kCellRows; ++r) {
    for (int c = 0; c < fpalgo::kCellColumns; ++c) {
      const int v = map[r * fpalgo::kCellColumns + c];
      int grey;
      if (frequency) {
        // Integer arithmetic: a stored 96 is drawn as 163, and values from 151 up would pass 255
        // and are clipped.
        grey = std::min(255, v * 17 / 10);
      } else {
        // Bit 7 marks a background cell. The low seven bits hold the direction code, and doubling
        // 119 gives 238, so no direction looks like the background's 255.
        grey = (v & 0x80) ? 255 : (v & 0x7F) * 2;
      }
      for (int y = 3 * r + 1; y <= 3 * r + 3; ++y) {
        for (int x = 3 * c + 1; x <= 3 * c + 3; ++x) {
          image[static_cast<std::size_t>(y * fpalgo::kImageWidth + x)] = static_cast<std::uint8_t>(grey);
        }
      }
    }
  }
  return image;
}

// Handed to ExtractMinutiae as its observer. The step counter lives here, so one Dumper must serve
// one whole run for the file names to sort in step order.
class Dumper : public fpalgo::StageObserver {
 public:
  explicit Dumper(std::string folder) : folder_(std::move(folder)) {}
  void After(std::string_view step, const fpalgo::AlgWorkspace& work,
             const fpalgo::MinutiaCandidates* candidates, const fpalgo::MinutiaeSet* set) override {
    char prefix[64];
    // The counter rises before use, so the first step is 01. The precision argument is needed
    // because a string_view need not end in a zero byte; a name too long for the buffer is cut.
    std::snprintf(prefix, sizeof prefix, "%02d_%.*s_", ++index_, static_cast<int>(step.size()),
                  step.data());
    const std::string base = folder_ + "/" + prefix;
    // The cast is there to call the accessors; nothing below writes through them.
    auto& w = const_cast<fpalgo::AlgWorkspace&>(work);
    WritePgm(base + "plane0.pgm", w.Plane(0), fpalgo::kImageWidth, fpalgo::kImageHeight);
    WritePgm(base + "plane1.pgm", w.Plane(1), fpalgo::kImageWidth, fpalgo::kImageHeight);
    WritePgm(base + "O1.pgm", MapImage(w.O1(), false).data(), fpalgo::kImageWidth, fpalgo::kImageHeight);
    WritePgm(base + "F.pgm", MapImage(w.F(), true).data(), fpalgo::kImageWidth, fpalgo::kImageHeight);
    WritePgm(base + "O2.pgm", MapImage(w.O2(), false).data(), fpalgo::kImageWidth, fpalgo::kImageHeight);
    if (candidates == nullptr) return;
    // Drawn on a copy, because the steps still to come read the workspace itself.
    std::vector<std::uint8_t> drawn(w.Plane(0), w.Plane(0) + fpalgo::kImageSize);
    for (auto& p : drawn) p = p == 0 ? 0 : 200;
    std::ofstream list(base + "minutiae.txt");
    // Paints just the outer ring of a 5 x 5 square, so the skeleton under the minutia stays
    // visible. Pixels beyond the image edge are skipped.
    const auto mark = [&](int x, int y, std::uint8_t grey) {
      for (int dy = -2; dy <= 2; ++dy) {
        for (int dx = -2; dx <= 2; ++dx) {
          const int xx = x + dx, yy = y + dy;
          if (xx < 0 || yy < 0 || xx >= fpalgo::kImageWidth || yy >= fpalgo::kImageHeight) continue;
          if (std::abs(dx) == 2 || std::abs(dy) == 2) drawn[static_cast<std::size_t>(yy * fpalgo::kImageWidth + xx)] = grey;
        }
      }
    };
    // Once a selected set exists it replaces the candidates, and the direction unit in the list
    // changes from 240 to 256 a turn.
    if (set != nullptr) {
      list << "# x y kind direction256\n";
      for (int i = 0; i < set->count; ++i) {
        const auto& e = set->entries[i];
        list << e.x << " " << e.y << " " << int(e.kind) << " " << int(e.direction) << "\n";
        mark(e.x, e.y, e.kind == 1 ? 0 : 120);
      }
    } else {
      list << "# x y kind direction240 (255 invalid)\n";
      for (std::uint32_t i = 0; i < candidates->count; ++i) {
        const auto& e = candidates->entries[i];
        list << e.x << " " << e.y << " " << int(e.kind) << " " << int(e.direction) << "\n";
        // Invalidated candidates stay in the text list but are not drawn.
        if (e.direction != 255) mark(e.x, e.y, e.kind == 1 ? 0 : 120);
      }
    }
    WritePgm(base + "minutiae.pgm", drawn.data(), fpalgo::kImageWidth, fpalgo::kImageHeight);
  }

 private:
  std::string folder_;
  int index_ = 0;
};

}  // namespace

// Exits with 2 on wrong usage and 1 on an unreadable source. A run whose extraction reports a
// non-zero result still exits with 0, and the result is printed.
int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <image.pgm | database/finger_impression> <output folder>\n", argv[0]);
    return 2;
  }
  const std::string source = argv[1];
  fpsynth::Image image;
  // The argument is tried as a PGM file first and as the name of a database print second.
  if (!fpsynth::ReadPgm(source, image)) {
    fpalgo_test::RealPrint print;
    if (!fpalgo_test::LoadRealPrint(source, print)) {
      std::fprintf(stderr, "cannot read %s\n", source.c_str());
      return 1;
    }
    image = print.image;
  }
  // Must come before the extraction, since the observer opens its files in this folder. An
  // existing folder is accepted.
  std::filesystem::create_directories(argv[2]);
  auto work = std::make_unique<fpalgo::AlgWorkspace>();
  std::copy(image.begin(), image.end(), work->Plane(0));
  Dumper dumper(argv[2]);
  fpalgo::PackedMinutiae packed{};
  int quality = 0;
  const int result = fpalgo::ExtractMinutiae(*work, packed, quality, fpalgo::BuiltExtractionStages(), &dumper);
  // The packed count is read only after a result of 0; otherwise 0 is printed.
  std::printf("result %d, quality %d, minutiae %d\n", result, quality, result == 0 ? packed.count : 0);
  return 0;
}
