// Helpers shared by the fingerprint algorithm's tests and benchmarks:
// templates from known minutiae, and the real prints of the shared data.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "synth.h"

namespace fpalgo_test {

using Template = std::array<std::uint8_t, 512>;
using Image = std::vector<std::uint8_t>;

// Direction in 256 units per turn, 0 along +x, growing towards +y.
struct Minutia {
  int x;
  int y;
  int direction;
  int kind;
};

// The template that the extraction writes for these minutiae (at most 100).
Template TemplateFromMinutiae(const std::vector<Minutia>& minutiae, std::uint8_t fingerCode,
                              int quality);
std::vector<Minutia> FromTruth(const std::vector<fpsynth::TruthMinutia>& truth);

// The shared data folder, or "" when this machine has none.
std::string SharedDataDir();

struct RealPrint {
  std::string name;  // e.g. "fvc2002-db1b/101_1"
  int finger = 0;
  int impression = 0;
  Image image;                     // centre 256 x 360 of the print at 500 dpi
  std::vector<Minutia> reference;  // reference minutiae inside that frame
};
// One print by name; false when it cannot be read. DB2's 569 dpi images
// are resampled to 500 dpi before the centre is cut out; DB1 is 500 dpi.
bool LoadRealPrint(const std::string& name, RealPrint& print);
// The prints of one database ("fvc2002-db1b") that load; the 80 of the set
// when the data is complete.
std::vector<RealPrint> LoadRealPrints(const std::string& database);

}  // namespace fpalgo_test
