// Accuracy of the matcher on the shared real prints: every genuine pair of
// impressions, and every pair of impressions of different fingers as
// impostors (--first-impostors: only the first impressions, 45 pairs a
// database). Templates come from the reference minutiae (--source=iso, the
// default) or from our own extraction of the images (--source=extract).
// Prints the equal error rate, the false non-match rate at false match rates
// of 1%, 0.1% and 0, how many genuine pairs score 0, both rates at the five
// match levels and the score distributions of both kinds of pair.
//   fpalgo_accuracy [--source=iso|extract] [--fit=scale|crop] [--first-impostors] [--quality=N]
//                   [--scores]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fpalgo/algorithm.h"
#include "fpalgo/match.h"
#include "iso_template.h"
#include "support.h"

namespace {

using fpalgo_test::Template;

// Compares stored fingerprint templates in pairs and turns the similarities into error rates. main
// reads the arguments into Options, then reports two databases between AlgInit and AlgFree, which
// enclose the extraction and matching. For each database the prints become templates, the pairs
// become one genuine and one impostor list of similarities, and the printed figures are computed
// from these two lists.
struct Options {
  bool extract = false;
  fpalgo_test::IsoFit fit = fpalgo_test::IsoFit::kScale;
  bool allImpostors = true;
  int quality = 60;
  bool scores = false;  // also every similarity, one a line
};

struct Print {
  int finger;
  int impression;
  Template tmpl;
};

// The extraction path ignores fit and quality. The other path tries 10 fingers with 8 impressions
// each and leaves out files that give no template, so it returns at most 80 prints, and none
// without a data folder.
std::vector<Print> LoadPrints(const std::string& database, const Options& o) {
  std::vector<Print> prints;
  if (o.extract) {
    for (const auto& p : fpalgo_test::LoadRealPrints(database)) {
      Print out{p.finger, p.impression, {}};
      fpalgo::AlgExtract(0, 99, p.image.data(), out.tmpl.data());
      prints.push_back(out);
    }
    return prints;
  }
  const std::string root = fpalgo_test::SharedDataDir();
  if (root.empty()) return prints;
  for (int finger = 101; finger <= 110; ++finger) {
    for (int impression = 1; impression <= 8; ++impression) {
      const std::string path = root + "/" + database + "/" + std::to_string(finger) + "_" +
                               std::to_string(impression) + ".iso";
      if (auto t = fpalgo_test::IsoTemplateFromFile(path, o.fit, o.quality)) {
        prints.push_back(Print{finger, impression, *t});
      }
    }
  }
  return prints;
}

// The result stays 0 if AlgMatch writes no similarity.
float Similarity(const Template& a, const Template& b) {
  float s = 0.0f;
  fpalgo::AlgMatch(a.data(), b.data(), &s);
  return s;
}

// Share of `scores` at or above t.
double Above(const std::vector<float>& scores, float t) {
  // A score equal to t counts as a match: of 0.2, 0.5, 0.5 and 0.9, the share at t = 0.5 is 0.75.
  const auto n = std::count_if(scores.begin(), scores.end(), [t](float s) { return s >= t; });
  return scores.empty() ? 0.0 : static_cast<double>(n) / static_cast<double>(scores.size());
}

// Counts scores in steps of ten, with a last bin for 100 alone: 57 goes to bin 5. The clamp puts
// values outside the range into the end bins.
void Histogram(const char* name, const std::vector<float>& scores) {
  int bins[11] = {};
  for (float s : scores) ++bins[std::clamp(fpalgo::MatchScore(s) / 10, 0, 10)];
  std::printf("  %-9s", name);
  for (int b = 0; b <= 10; ++b) std::printf(" %4d", bins[b]);
  std::printf("\n");
}

void Report(const std::string& database, const Options& o) {
  const auto prints = LoadPrints(database, o);
  if (prints.empty()) {
    std::printf("%s: no prints\n", database.c_str());
    return;
  }
  std::vector<float> genuine, impostor;
  for (const Print& a : prints) {
    for (const Print& b : prints) {
      // The ordering by impression, and by finger below, takes each pair once and no print with
      // itself. A full set of 80 prints gives 10 x 28 = 280 genuine pairs and 45 x 64 = 2880
      // impostor pairs, or 45 with first impressions only.
      if (a.finger == b.finger && a.impression < b.impression) {
        genuine.push_back(Similarity(a.tmpl, b.tmpl));
      } else if (a.finger < b.finger && (o.allImpostors || (a.impression == 1 && b.impression == 1))) {
        impostor.push_back(Similarity(a.tmpl, b.tmpl));
      }
    }
  }
  // Both rates change only at scores that occur, so these are the only thresholds worth trying.
  // The added 2.0 rejects every pair as long as no score reaches it, which gives a point with a
  // false match rate of 0.
  std::vector<float> thresholds(genuine);
  thresholds.insert(thresholds.end(), impostor.begin(), impostor.end());
  thresholds.push_back(2.0f);
  std::sort(thresholds.begin(), thresholds.end());
  double eer = 1.0, bestGap = 2.0, fnmrAt1 = 1.0, fnmrAtTenth = 1.0, fnmrAtZero = 1.0;
  for (float t : thresholds) {
    const double fmr = Above(impostor, t);
    const double fnmr = 1.0 - Above(genuine, t);
    // The rates move in steps and may never be equal, so the equal error rate is their mean where
    // they lie closest: 2% and 3% give 2.5%.
    if (std::abs(fmr - fnmr) < bestGap) {
      bestGap = std::abs(fmr - fnmr);
      eer = (fmr + fnmr) / 2;
    }
    // Of the thresholds that keep the false match rate within the limit, the one with the fewest
    // rejected genuine pairs counts.
    if (fmr <= 0.01) fnmrAt1 = std::min(fnmrAt1, fnmr);
    if (fmr <= 0.001) fnmrAtTenth = std::min(fnmrAtTenth, fnmr);
    if (fmr == 0.0) fnmrAtZero = std::min(fnmrAtZero, fnmr);
  }
  const auto genuineZeros = std::count(genuine.begin(), genuine.end(), 0.0f);
  std::printf("%s (%s): %zu genuine, %zu impostor pairs\n", database.c_str(),
              o.extract ? "our extraction" : "reference minutiae", genuine.size(), impostor.size());
  std::printf("  EER %.2f%%   FNMR at FMR<=1%% %.2f%%   at FMR<=0.1%% %.2f%%   at FMR=0 %.2f%%\n", 100 * eer,
              100 * fnmrAt1, 100 * fnmrAtTenth, 100 * fnmrAtZero);
  std::printf("  genuine pairs scoring 0: %td\n", genuineZeros);
  for (int level = 1; level <= 5; ++level) {
    int fm = 0, fnm = 0;
    // MatchesAtLevel's answer is added as 0 or 1, so fm counts accepted impostors and fnm rejected
    // genuine pairs.
    for (float s : impostor) fm += fpalgo::MatchesAtLevel(s, level);
    for (float s : genuine) fnm += !fpalgo::MatchesAtLevel(s, level);
    std::printf("  level %d (score >= %d): FMR %.2f%%  FNMR %.2f%%\n", level,
                fpalgo::MatchLevelThreshold(level), 100.0 * fm / static_cast<double>(impostor.size()),
                100.0 * fnm / static_cast<double>(genuine.size()));
  }
  std::printf("  score     0-9  10-  20-  30-  40-  50-  60-  70-  80-  90-  100\n");
  Histogram("genuine", genuine);
  Histogram("impostor", impostor);
  if (o.scores) {
    // Nine significant digits are enough to get the same float back from the text.
    for (float s : genuine) std::printf("g %.9g\n", static_cast<double>(s));
    for (float s : impostor) std::printf("i %.9g\n", static_cast<double>(s));
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    // Arguments are applied in order, so a later one overrides an earlier one; an unknown one ends
    // the program before the algorithm is started.
    const std::string a = argv[i];
    if (a == "--source=extract") o.extract = true;
    else if (a == "--source=iso") o.extract = false;
    else if (a == "--fit=crop") o.fit = fpalgo_test::IsoFit::kCrop;
    else if (a == "--fit=scale") o.fit = fpalgo_test::IsoFit::kScale;
    else if (a == "--all-impostors") o.allImpostors = true;
    else if (a == "--first-impostors") o.allImpostors = false;
    else if (a.rfind("--quality=", 0) == 0) o.quality = std::atoi(a.c_str() + 10);
    else if (a == "--scores") o.scores = true;
    else {
      std::fprintf(stderr, "usage: %s [--source=iso|extract] [--fit=scale|crop] [--all-impostors|--first-impostors] [--quality=N] [--scores]\n", argv[0]);
      return 2;
    }
  }
  fpalgo::AlgInit();
  Report("fvc2002-db1b", o);
  Report("fvc2002-db2b", o);
  fpalgo::AlgFree();
  return 0;
}
