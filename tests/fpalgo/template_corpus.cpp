// Writes every kind of template the writers produce into a folder, one
// 512-byte file each, for the independent CRC check beside it.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "fpalgo/algorithm.h"
#include "fpalgo/template.h"
#include "support.h"

namespace {

int g_written = 0;

// The name goes straight into the path, so it must not contain a slash: that would point into a
// subfolder nobody creates.
void Write(const std::string& dir, const std::string& name, const fpalgo_test::Template& t) {
  std::ofstream out(dir + "/" + name + ".tmpl", std::ios::binary);
  out.write(reinterpret_cast<const char*>(t.data()), 512);
  ++g_written;
}

// The template, turned, restored, and its quality restored.
void WriteFamily(const std::string& dir, const std::string& name, fpalgo_test::Template t) {
  // The parameter is a copy. The turned file comes from a second copy, while the restore steps
  // build on each other in t, so their order decides what each file holds.
  Write(dir, name, t);
  fpalgo_test::Template turned = t;
  fpalgo::RotateTemplate180(turned.data());
  Write(dir, name + "_turned", turned);
  fpalgo::RestoreOwnTemplate(t.data());
  Write(dir, name + "_restored", t);
  fpalgo::RestoreTemplateQuality(t.data());
  Write(dir, name + "_quality", t);
  // The check byte is deliberately not renewed here; a CRC notices any single flipped bit.
  t[200] ^= 0x10;  // spoilt: the turn drops its minutiae and writes a new check byte
  fpalgo::RotateTemplate180(t.data());
  Write(dir, name + "_spoilt_turned", t);
}

}  // namespace

// Exits with 2 for wrong arguments and 1 when an extraction fails.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fpalgo_template_corpus DIR\n");
    return 2;
  }
  const std::string dir = argv[1];
  // Deletes the given folder with all its contents, so that no file of an earlier run stays in the
  // corpus.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);

  // Steps of 17 reach both ends of the byte: 0, 17, up to 255, which makes 16 files.
  for (int code = 0; code < 256; code += 17) {
    fpalgo_test::Template t;
    fpalgo::WriteEmptyTemplate(t.data(), fpalgo::kAlgorithmCode, static_cast<std::uint8_t>(code), 1);
    Write(dir, "empty_" + std::to_string(code), t);
  }
  fpalgo::AlgInit();
  for (std::uint64_t seed = 1; seed <= 4; ++seed) {
    const fpsynth::Finger finger = fpsynth::MakeFinger(seed);
    for (int k = 0; k < 3; ++k) {
      const fpsynth::Rendered r = fpsynth::Render(finger, fpsynth::MakeImpression(seed, k));
      const std::string name = "synth_" + std::to_string(seed) + "_" + std::to_string(k);
      // The quality runs from 41 (seed 1, k 0) to 64 (seed 4, k 2), different for each of the
      // twelve impressions.
      WriteFamily(dir, name + "_truth",
                  fpalgo_test::TemplateFromMinutiae(fpalgo_test::FromTruth(r.truth), 99,
                                                    static_cast<int>(40 + 10 * k + seed)));
      fpalgo_test::Template extracted;
      if (fpalgo::AlgExtract(0, 99, r.image.data(), extracted.data()) != 1) return 1;
      WriteFamily(dir, name + "_extracted", extracted);
    }
  }
  // Prints that do not load are left out, so the size of the corpus depends on the machine.
  for (const char* db : {"fvc2002-db1b", "fvc2002-db2b"}) {
    for (const fpalgo_test::RealPrint& p : fpalgo_test::LoadRealPrints(db)) {
      std::string name = p.name;
      for (char& c : name) if (c == '/') c = '_';
      WriteFamily(dir, name + "_reference", fpalgo_test::TemplateFromMinutiae(p.reference, 99, 70));
    }
  }
  fpalgo::AlgFree();
  // Without real prints the count is 136: 16 empty templates and 12 impressions times 2 sources
  // times 5 files.
  std::printf("wrote %d templates to %s\n", g_written, dir.c_str());
  return 0;
}
