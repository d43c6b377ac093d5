// Runs AlgMatch once over a fixed list of real template pairs, for counting
// instructions per match under callgrind:
//   valgrind --tool=callgrind build/rel/bin/fpalgo_match_count [db1|db2] [genuine|impostor] [shuffled] [own]
// With no arguments all four sets run. The pairs run in protocol order,
// where pairs with the same first template follow each other, or shuffled.
// Templates come from the reference minutiae, or with `own` from our own
// extraction of the images (the extraction runs before the matches, which a
// count can tell apart with --toggle-collect=fpalgo::AlgMatch*).
// Prints the number of matches.
#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "fpalgo/algorithm.h"
#include "iso_template.h"
#include "support.h"

int main(int argc, char** argv) {
  const std::string only = argc > 1 ? argv[1] : "";
  const std::string kind = argc > 2 ? argv[2] : "";
  const auto given = [&](const char* word) { return std::find(argv + 1, argv + argc, std::string(word)) != argv + argc; };
  const bool shuffled = given("shuffled");
  const bool own = given("own");
  const std::string root = fpalgo_test::SharedDataDir();
  std::vector<std::pair<fpalgo_test::Template, fpalgo_test::Template>> pairs;
  for (const std::string db : {"db1", "db2"}) {
    if (!only.empty() && only != db) continue;
    std::vector<fpalgo_test::Template> t;
    if (own) {
      fpalgo::AlgInit();
      for (const auto& p : fpalgo_test::LoadRealPrints("fvc2002-" + db + "b")) {
        t.emplace_back();
        fpalgo::AlgExtract(0, 99, p.image.data(), t.back().data());
      }
      fpalgo::AlgFree();
    }
    for (int f = 101; f <= 110 && !own; ++f) {
      for (int i = 1; i <= 8; ++i) {
        auto one = fpalgo_test::IsoTemplateFromFile(root + "/fvc2002-" + db + "b/" + std::to_string(f) +
                                                    "_" + std::to_string(i) + ".iso");
        if (!one) {
          std::fprintf(stderr, "shared data missing\n");
          return 1;
        }
        t.push_back(*one);
      }
    }
    if (t.size() != 80) {
      std::fprintf(stderr, "shared data missing\n");
      return 1;
    }
    for (int f = 0; f < 10; ++f) {
      for (int i = 0; i < 8; ++i) {
        for (int j = i + 1; j < 8 && kind != "impostor"; ++j) pairs.emplace_back(t[8 * f + i], t[8 * f + j]);
        for (int g = f + 1; g < 10 && kind != "genuine" && i == 0; ++g) pairs.emplace_back(t[8 * f], t[8 * g]);
      }
    }
  }
  if (shuffled) std::shuffle(pairs.begin(), pairs.end(), std::mt19937(7));
  fpalgo::AlgInit();
  int matched = 0;
  for (const auto& p : pairs) {
    float similarity = 0.0f;
    fpalgo::AlgMatch(p.first.data(), p.second.data(), &similarity);
    matched += similarity >= 0.34f;
  }
  fpalgo::AlgFree();
  std::printf("%zu matches, %d at level 3\n", pairs.size(), matched);
  return 0;
}
