// The matcher's scores on a fixed set of pairs, pinned bit for bit: real
// genuine, impostor and turned pairs of both shared databases, crafted
// templates at the limits and random bytes. Any change to the matcher that
// is meant to be only faster must leave every line of the table as it is.
//
// To write the table anew (only after a change that is meant to change
// scores):  FPALGO_GOLDEN_WRITE=path/match_golden.txt fpalgo_tests
//           --gtest_filter=MatchGolden.*
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "fpalgo/algorithm.h"
#include "fpalgo/match.h"
#include "fpalgo/template.h"
#include "iso_template.h"
#include "support.h"

namespace {

using fpalgo_test::Template;

struct Pair {
  std::string label;
  Template first;
  Template second;
};

// Both attempts' raw similarities as the comparison gives them.
struct RecordedAttempts {
  std::vector<double> raws;
  static int Run(void* context, const std::uint8_t* first, const std::uint8_t* second, double* raw,
                 std::uint8_t* workspace) {
    const int result = fpalgo::CompareTemplates(first, second, raw, workspace);
    static_cast<RecordedAttempts*>(context)->raws.push_back(*raw);
    return result;
  }
};

Template Turned(const Template& t) {
  Template out = t;
  fpalgo::RestoreOwnTemplate(out.data());
  fpalgo::RotateTemplate180(out.data());
  return out;
}

std::vector<Pair> GoldenPairs() {
  std::vector<Pair> pairs;
  const std::string root = fpalgo_test::SharedDataDir();
  if (root.empty()) return pairs;
  for (const std::string db : {"fvc2002-db1b", "fvc2002-db2b"}) {
    std::vector<Template> t;
    for (int f = 101; f <= 110; ++f) {
      for (int i = 1; i <= 8; ++i) {
        const std::string stem = std::to_string(f) + "_" + std::to_string(i);
        const auto one = fpalgo_test::IsoTemplateFromFile(root + "/" + db + "/" + stem + ".iso");
        if (!one) return {};
        t.push_back(*one);
      }
    }
    const auto name = [&](int k) {
      return db.substr(8, 3) + "/" + std::to_string(101 + k / 8) + "_" + std::to_string(1 + k % 8);
    };
    for (int f = 0; f < 10; ++f) {
      for (int i = 0; i < 7; ++i) {  // genuine, neighbouring impressions
        const int a = 8 * f + i, b = a + 1;
        pairs.push_back({"genuine " + name(a) + " " + name(b), t[a], t[b]});
      }
      const int a = 8 * f, b = 8 * f + 3;
      pairs.push_back({"turned " + name(a) + " " + name(b), t[a], Turned(t[b])});
      pairs.push_back({"self-turned " + name(b), t[b], Turned(t[b])});
      pairs.push_back({"self " + name(a), t[a], t[a]});
      for (int g = f + 1; g < 10; ++g) {  // impostors: first impressions
        pairs.push_back({"impostor " + name(8 * f) + " " + name(8 * g), t[8 * f], t[8 * g]});
      }
      if (f < 9) {
        const int c = 8 * f + 1 + f % 7, d = 8 * (f + 1) + 2;
        pairs.push_back({"impostor " + name(c) + " " + name(d), t[c], t[d]});
        pairs.push_back({"impostor-turned " + name(c) + " " + name(d), t[c], Turned(t[d])});
      }
    }
  }
  const std::vector<Template> crafted = fpalgo_test::CraftedTemplates();
  const Template real = pairs.front().first;
  for (std::size_t i = 0; i < crafted.size(); ++i) {
    for (std::size_t j = 0; j < crafted.size(); ++j) {
      pairs.push_back({"crafted " + std::to_string(i) + " " + std::to_string(j), crafted[i], crafted[j]});
    }
    pairs.push_back({"crafted-real " + std::to_string(i), crafted[i], real});
    pairs.push_back({"real-crafted " + std::to_string(i), real, crafted[i]});
  }
  std::mt19937 rng(12);
  for (int round = 0; round < 40; ++round) {
    Template a, b;
    for (Template* t : {&a, &b}) {
      for (auto& byte : *t) byte = static_cast<std::uint8_t>(rng());
      if (round % 2 == 0) {
        const std::uint8_t head[] = {0x43, 0x01, 0x12, 0x0E, 0x01};
        std::memcpy(t->data(), head, 5);
        fpalgo::StoreTemplateCheckByte(t->data());
      }
    }
    pairs.push_back({"random " + std::to_string(round), a, b});
  }
  return pairs;
}

// One line per pair: label, AlgMatch's similarity as bits, the attempts'
// raw similarities exactly.
std::string GoldenLine(const Pair& p) {
  float similarity = -1.0f;
  const int rc = fpalgo::AlgMatch(p.first.data(), p.second.data(), &similarity);
  RecordedAttempts attempts;
  // A workspace full of garbage: no stage may depend on what it held before.
  std::vector<std::uint8_t> workspace(fpalgo::kMatcherWorkspaceSize, 0xA5);
  float again = -1.0f;
  fpalgo::ScoreTemplatesWith(p.first.data(), p.second.data(), &again, workspace.data(),
                             &RecordedAttempts::Run, &attempts);
  std::uint32_t bits = 0, againBits = 0;
  std::memcpy(&bits, &similarity, 4);
  std::memcpy(&againBits, &again, 4);
  char buf[64];
  std::ostringstream line;
  line << p.label;
  std::snprintf(buf, sizeof buf, " rc=%d sim=%08" PRIx32, rc, bits);
  line << buf;
  if (againBits != bits) line << " MISMATCH-WITH-ATTEMPTS";
  for (double raw : attempts.raws) {
    std::snprintf(buf, sizeof buf, " %a", raw);
    line << buf;
  }
  return line.str();
}

TEST(MatchGolden, ScoresAreBitIdentical) {
  const std::vector<Pair> pairs = GoldenPairs();
  if (pairs.empty()) GTEST_SKIP() << "no shared data beside the repository (../shared/data)";
  fpalgo::AlgInit();
  std::vector<std::string> lines;
  for (const Pair& p : pairs) lines.push_back(GoldenLine(p));
  fpalgo::AlgFree();

  if (const char* out = std::getenv("FPALGO_GOLDEN_WRITE")) {
    std::ofstream file(out);
    for (const auto& l : lines) file << l << "\n";
    GTEST_SKIP() << "table written to " << out;
  }
  std::ifstream file(std::string(FPALGO_FIXTURES) + "/match_golden.txt");
  ASSERT_TRUE(file) << "golden table missing";
  std::vector<std::string> expected;
  for (std::string l; std::getline(file, l);) expected.push_back(l);
  ASSERT_EQ(expected.size(), lines.size());
  int differing = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i] == expected[i]) continue;
    if (++differing <= 10) ADD_FAILURE() << "expected " << expected[i] << "\n     got " << lines[i];
  }
  EXPECT_EQ(differing, 0) << "pairs whose score changed";
}

}  // namespace
