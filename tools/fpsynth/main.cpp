// fpsynth: writes synthetic fingerprint images (8-bit PGM, 256 x 360) with
// their truth files.
//
//   fpsynth fingers --seed S --fingers N --impressions K --out DIR [--turned]
//       DIR/f<seed>_<k>.pgm and .truth for N fingers from seed S on, K
//       impressions each; --turned adds the 180-degree turned impressions.
//   fpsynth geometry --out DIR
//       DIR/ridge_ending.pgm and DIR/bifurcation.pgm with their truth.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "synth.h"

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: fpsynth fingers --seed S --fingers N --impressions K --out DIR [--turned]\n"
               "       fpsynth geometry --out DIR\n");
  return 2;
}

bool Save(const std::string& base, const fpsynth::Rendered& r, const std::string& comment) {
  std::ofstream truth(base + ".truth");
  fpsynth::WriteTruth(truth, r.truth, comment);
  return fpsynth::WritePgm(base + ".pgm", r.image) && static_cast<bool>(truth);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  const std::string command = argv[1];
  std::string out;
  unsigned long long seed = 1;
  int fingers = 1, impressions = 4;
  bool turned = false;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (arg == "--out" && hasValue) {
      out = argv[++i];
    } else if (arg == "--seed" && hasValue) {
      seed = std::strtoull(argv[++i], nullptr, 10);
    } else if (arg == "--fingers" && hasValue) {
      fingers = std::atoi(argv[++i]);
    } else if (arg == "--impressions" && hasValue) {
      impressions = std::atoi(argv[++i]);
    } else if (arg == "--turned") {
      turned = true;
    } else {
      return Usage();
    }
  }
  if (out.empty() || fingers < 1 || impressions < 1) return Usage();

  if (command == "geometry") {
    const bool ok = Save(out + "/ridge_ending", fpsynth::RidgeEndingFixture(), "ridge ending") &&
                    Save(out + "/bifurcation", fpsynth::BifurcationFixture(), "bifurcation");
    return ok ? 0 : 1;
  }
  if (command != "fingers") return Usage();
  for (int n = 0; n < fingers; ++n) {
    const unsigned long long fingerSeed = seed + static_cast<unsigned long long>(n);
    const fpsynth::Finger finger = fpsynth::MakeFinger(fingerSeed);
    for (int k = 0; k < impressions; ++k) {
      const fpsynth::Rendered r = fpsynth::Render(finger, fpsynth::MakeImpression(fingerSeed, k));
      const std::string base = out + "/f" + std::to_string(fingerSeed) + "_" + std::to_string(k);
      const std::string comment =
          "finger " + std::to_string(fingerSeed) + " impression " + std::to_string(k);
      if (!Save(base, r, comment)) return 1;
      if (turned && !Save(base + "_turned", fpsynth::Turn180(r), comment + " turned")) return 1;
    }
  }
  return 0;
}
