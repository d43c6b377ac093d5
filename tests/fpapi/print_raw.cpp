// Writes the 256 x 360 centres of real prints as raw images for the
// simulated reader to serve: OUTDIR/<finger>_<impression>.raw.
#include <cstdio>
#include <string>

#include "support.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  int written = 0;
  for (const auto& p : fpalgo_test::LoadRealPrints("fvc2002-db1b")) {
    const std::string path = std::string(argv[1]) + "/" + p.name.substr(p.name.find('/') + 1) + ".raw";
    if (FILE* f = std::fopen(path.c_str(), "wb")) {
      written += std::fwrite(p.image.data(), 1, p.image.size(), f) == p.image.size();
      std::fclose(f);
    }
  }
  std::printf("%d\n", written);
  return written > 0 ? 0 : 1;
}
