// Matches per second of AlgMatch (1:1 on one core, and a 1:N search over
// 10,000 templates on all cores) and extraction time per image. Run a
// Release build:  build/bin/fpalgo_bench
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fpalgo/algorithm.h"
#include "fpalgo/extract.h"
#include "fpalgo/template.h"
#include "iso_template.h"
#include "support.h"

namespace {

using fpalgo_test::Template;
using Pairs = std::vector<std::pair<Template, Template>>;

// Measures the speed of fingerprint matching, gallery search, extraction and quality rating, and
// how far extraction agrees with reference minutiae. Helper functions first build template pairs,
// images or a gallery from synthetic or real prints, and the timed loops then walk through that
// data, starting over at its end. The speed benchmarks hold their data in static variables,
// because the benchmark library may call a function several times while it looks for a suitable
// iteration count. Calls to the Alg functions lie between AlgInit and AlgFree; the stage timing
// runs the extraction steps directly on its own workspace.
constexpr int kFingers = 8;

// Renders 4 impressions of each of the 8 fingers on first use and keeps them for later callers.
// The seeds 100 to 107 are fixed, so each run works on the same prints.
std::vector<std::vector<fpsynth::Rendered>>& Synthetic() {
  static std::vector<std::vector<fpsynth::Rendered>> fingers = [] {
    std::vector<std::vector<fpsynth::Rendered>> out;
    for (std::uint64_t seed = 100; seed < 100 + kFingers; ++seed) {
      const fpsynth::Finger finger = fpsynth::MakeFinger(seed);
      out.emplace_back();
      for (int k = 0; k < 4; ++k) out.back().push_back(fpsynth::Render(finger, fpsynth::MakeImpression(seed, k)));
    }
    return out;
  }();
  return fingers;
}

// Uses the minutiae the renderer reports, not extracted ones, so the synthetic matching figures do
// not depend on the quality of extraction.
Template TruthTemplate(const fpsynth::Rendered& r) {
  return fpalgo_test::TemplateFromMinutiae(fpalgo_test::FromTruth(r.truth), 99, 60);
}

// Pairs impression 0 of each finger with its own impressions 1 to 3, or with impression 0 of the
// next three fingers, wrapping round at the end: finger 6 with k = 3 meets finger 1. Either way
// there are 8 x 3 = 24 pairs.
Pairs SyntheticPairs(bool sameFinger) {
  Pairs pairs;
  const auto& fingers = Synthetic();
  for (std::size_t f = 0; f < fingers.size(); ++f) {
    for (int k = 1; k < 4; ++k) {
      const auto& other = sameFinger ? fingers[f][static_cast<std::size_t>(k)]
                                     : fingers[(f + static_cast<std::size_t>(k)) % fingers.size()][0];
      pairs.emplace_back(TruthTemplate(fingers[f][0]), TruthTemplate(other));
    }
  }
  return pairs;
}

// Builds templates from the reference minutiae of the loaded prints. Genuine pairs take each two
// impressions of a finger once; impostor pairs use first impressions only.
Pairs RealPairs(bool sameFinger) {
  Pairs pairs;
  const auto prints = fpalgo_test::LoadRealPrints("fvc2002-db1b");
  for (const auto& a : prints) {
    for (const auto& b : prints) {
      const bool genuine = a.finger == b.finger && a.impression < b.impression;
      const bool impostor = a.finger < b.finger && a.impression == 1 && b.impression == 1;
      if (sameFinger ? genuine : impostor) {
        pairs.emplace_back(fpalgo_test::TemplateFromMinutiae(a.reference, 99, 70),
                           fpalgo_test::TemplateFromMinutiae(b.reference, 99, 70));
      }
    }
  }
  return pairs;
}

// Matches one pair per iteration, so the time reported is that of a single comparison, averaged
// over pairs that may differ much in cost. The algorithm is started only after the check for empty
// input, so the early return leaves nothing to free.
void MatchPairs(benchmark::State& state, const Pairs& pairs) {
  if (pairs.empty()) {
    state.SkipWithError("no template pairs (shared data missing?)");
    return;
  }
  fpalgo::AlgInit();
  std::size_t i = 0;
  int matched = 0;
  for (auto _ : state) {
    float similarity = 0.0f;
    fpalgo::AlgMatch(pairs[i].first.data(), pairs[i].second.data(), &similarity);
    // Adds 1 for a similarity of at least 0.34. The counter made from it is the share of
    // iterations accepted: right matches for pairs of one finger, false ones for pairs of
    // different fingers.
    matched += similarity >= 0.34f;
    benchmark::DoNotOptimize(similarity);
    i = (i + 1) % pairs.size();
  }
  fpalgo::AlgFree();
  state.SetItemsProcessed(state.iterations());
  state.counters["level3_rate"] = static_cast<double>(matched) / static_cast<double>(state.iterations());
}

void ExtractImages(benchmark::State& state, const std::vector<fpsynth::Image>& images) {
  if (images.empty()) {
    state.SkipWithError("no images (shared data missing?)");
    return;
  }
  fpalgo::AlgInit();
  std::size_t i = 0;
  // One buffer serves all iterations and is overwritten by each extraction.
  Template t;
  for (auto _ : state) {
    fpalgo::AlgExtract(0, 99, images[i].data(), t.data());
    benchmark::DoNotOptimize(t.data());
    i = (i + 1) % images.size();
  }
  fpalgo::AlgFree();
  state.SetItemsProcessed(state.iterations());
}

std::vector<fpsynth::Image> SyntheticImages() {
  std::vector<fpsynth::Image> images;
  for (const auto& finger : Synthetic()) {
    for (const auto& r : finger) images.push_back(r.image);
  }
  return images;
}

std::vector<fpsynth::Image> RealImages(const std::string& database) {
  std::vector<fpsynth::Image> images;
  for (auto& p : fpalgo_test::LoadRealPrints(database)) images.push_back(std::move(p.image));
  return images;
}

// Agreement of AlgExtract with the reference minutiae of a real set: the
// share of reference minutiae with one of ours within 10 pixels and 20
// degrees (recall) and the share of ours with such a reference partner
// (precision), over all prints of the set.
void ExtractionAgreement(benchmark::State& state, const std::string& database) {
  const auto prints = fpalgo_test::LoadRealPrints(database);
  if (prints.empty()) {
    state.SkipWithError("no real prints (shared data missing?)");
    return;
  }
  // The reference direction counts 256 steps to the turn and is converted to degrees, while ours
  // is in degrees already. The second line takes the shorter way round: 350 against 5 degrees
  // differ by 345, which becomes 15 and passes. An offset of 6 and 8 pixels gives 36 + 64 = 100
  // and just passes.
  const auto near = [](const fpalgo_test::Minutia& r, const fpalgo::TemplateMinutia& m) {
    const int dx = r.x - m.x, dy = r.y - m.y;
    int a = std::abs(fpalgo::DirectionToDegrees(static_cast<std::uint8_t>(r.direction)) - m.direction) % 360;
    a = std::min(a, 360 - a);
    return dx * dx + dy * dy <= 100 && a <= 20;
  };
  fpalgo::AlgInit();
  long references = 0, recalled = 0, ours = 0, partnered = 0, empty = 0;
  for (auto _ : state) {
    // Reset in each pass, so the counters describe one pass over the set whatever the number of
    // iterations.
    references = recalled = ours = partnered = empty = 0;
    for (const auto& p : prints) {
      Template t;
      fpalgo::AlgExtract(0, 99, p.image.data(), t.data());
      // Has to run before the count and the records are read from the template below.
      fpalgo::RestoreOwnTemplate(t.data());
      std::vector<fpalgo::TemplateMinutia> found;
      // Byte 19 holds the number of minutiae, and their 4-byte records start at byte 31: record 2
      // is at byte 39.
      for (int i = 0; i < t[19]; ++i) found.push_back(fpalgo::ReadMinutiaRecord(t.data() + 31 + 4 * i));
      empty += found.empty();
      references += static_cast<long>(p.reference.size());
      ours += static_cast<long>(found.size());
      for (const auto& r : p.reference) {
        // Partners are not used up: one of our minutiae can serve several reference ones. Recall
        // and precision therefore need separate counts, here and in the loop below.
        recalled += std::any_of(found.begin(), found.end(), [&](const auto& m) { return near(r, m); });
      }
      for (const auto& m : found) {
        partnered += std::any_of(p.reference.begin(), p.reference.end(), [&](const auto& r) { return near(r, m); });
      }
    }
  }
  fpalgo::AlgFree();
  state.counters["prints"] = static_cast<double>(prints.size());
  state.counters["empty_templates"] = static_cast<double>(empty);
  state.counters["reference_minutiae"] = static_cast<double>(references);
  state.counters["our_minutiae"] = static_cast<double>(ours);
  // Without references, or without minutiae of ours on the next line, the share is reported as 0
  // and not divided by zero.
  state.counters["recall"] = references ? static_cast<double>(recalled) / static_cast<double>(references) : 0.0;
  state.counters["precision"] = ours ? static_cast<double>(partnered) / static_cast<double>(ours) : 0.0;
}

// The static pairs are built on the first call, before MatchPairs enters its timed loop.
void BM_AlgMatch_SyntheticSameFinger(benchmark::State& s) { static const Pairs p = SyntheticPairs(true); MatchPairs(s, p); }
void BM_AlgMatch_SyntheticDifferentFingers(benchmark::State& s) { static const Pairs p = SyntheticPairs(false); MatchPairs(s, p); }
void BM_AlgMatch_RealSameFinger(benchmark::State& s) { static const Pairs p = RealPairs(true); MatchPairs(s, p); }
void BM_AlgMatch_RealDifferentFingers(benchmark::State& s) { static const Pairs p = RealPairs(false); MatchPairs(s, p); }
// Templates of the reference minutiae of one shared database, by finger
// and impression (FVC protocol pairs).
Pairs IsoPairs(const std::string& database, bool sameFinger) {
  Pairs pairs;
  const std::string root = fpalgo_test::SharedDataDir();
  if (root.empty()) return pairs;
  std::vector<Template> t;
  for (int f = 101; f <= 110; ++f) {
    for (int i = 1; i <= 8; ++i) {
      auto one = fpalgo_test::IsoTemplateFromFile(root + "/" + database + "/" + std::to_string(f) + "_" +
                                                  std::to_string(i) + ".iso");
      // One missing template gives up the whole set, because the pairs below find a print by its
      // position: finger 103, impression 5 is t[8 * 2 + 4] = t[20].
      if (!one) return {};
      t.push_back(*one);
    }
  }
  for (int f = 0; f < 10; ++f) {
    for (int i = 0; i < 8; ++i) {
      // The flag stands in both loop conditions, so only one of the two loops runs. Genuine gives
      // 10 x 28 = 280 pairs, impostor 45 pairs of first impressions.
      for (int j = i + 1; j < 8 && sameFinger; ++j) pairs.emplace_back(t[8 * f + i], t[8 * f + j]);
      for (int g = f + 1; g < 10 && !sameFinger && i == 0; ++g) pairs.emplace_back(t[8 * f], t[8 * g]);
    }
  }
  return pairs;
}

// Templates of our own extraction of one shared database, protocol pairs as
// above, impostors all pairs of different fingers.
Pairs OwnPairs(const std::string& database, bool sameFinger) {
  Pairs pairs;
  std::vector<Template> t;
  // Extraction needs the algorithm started, and this function frees it again before MatchPairs
  // starts it for the timed part.
  fpalgo::AlgInit();
  for (const auto& p : fpalgo_test::LoadRealPrints(database)) {
    t.emplace_back();
    fpalgo::AlgExtract(0, 99, p.image.data(), t.back().data());
  }
  fpalgo::AlgFree();
  // The division by 8 below gives the finger only if all 80 prints are there, 8 in a row for each
  // finger.
  if (t.size() != 80) return {};
  for (std::size_t a = 0; a < t.size(); ++a) {
    for (std::size_t b = a + 1; b < t.size(); ++b) {
      // Prints 0 to 7 belong to one finger and 8 to 15 to the next, so 7 and 8 are an impostor
      // pair. Of the 3160 pairs, 280 are genuine and 2880 impostor.
      if ((a / 8 == b / 8) == sameFinger) pairs.emplace_back(t[a], t[b]);
    }
  }
  return pairs;
}

void BM_AlgMatch_Db1OwnGenuine(benchmark::State& s) { static const Pairs p = OwnPairs("fvc2002-db1b", true); MatchPairs(s, p); }
void BM_AlgMatch_Db1OwnImpostor(benchmark::State& s) { static const Pairs p = OwnPairs("fvc2002-db1b", false); MatchPairs(s, p); }
void BM_AlgMatch_Db1Genuine(benchmark::State& s) { static const Pairs p = IsoPairs("fvc2002-db1b", true); MatchPairs(s, p); }
void BM_AlgMatch_Db1Impostor(benchmark::State& s) { static const Pairs p = IsoPairs("fvc2002-db1b", false); MatchPairs(s, p); }
void BM_AlgMatch_Db2Genuine(benchmark::State& s) { static const Pairs p = IsoPairs("fvc2002-db2b", true); MatchPairs(s, p); }
void BM_AlgMatch_Db2Impostor(benchmark::State& s) { static const Pairs p = IsoPairs("fvc2002-db2b", false); MatchPairs(s, p); }

// A gallery of 10,000 templates: the real reference templates of both
// databases, each turned, moved and thinned out at random many times.
std::vector<Template> Gallery() {
  // Kept as minutiae and not as templates, since each copy is turned and moved before its template
  // is built.
  std::vector<std::vector<fpalgo_test::Minutia>> sources;
  const std::string root = fpalgo_test::SharedDataDir();
  for (const char* db : {"fvc2002-db1b", "fvc2002-db2b"}) {
    for (int f = 101; f <= 110 && !root.empty(); ++f) {
      for (int i = 1; i <= 8; ++i) {
        std::ifstream in(root + "/" + db + "/" + std::to_string(f) + "_" + std::to_string(i) + ".iso",
                         std::ios::binary);
        const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
        // A file that cannot be parsed is just left out; nothing here depends on position, and the
        // remaining sources are used more often.
        if (auto r = fpalgo_test::ParseIsoRecord(bytes)) {
          sources.push_back(fpalgo_test::FitIsoMinutiae(*r, fpalgo_test::IsoFit::kScale));
        }
      }
    }
  }
  std::vector<Template> gallery;
  if (sources.empty()) return gallery;
  // The fixed seed gives the same gallery in each run.
  std::mt19937 rng(2002);
  std::uniform_real_distribution<double> turn(-0.35, 0.35), shift(-20, 20), keep(0, 1);
  while (gallery.size() < 10000) {
    // Takes the sources in turn: with all 160 present, each is used 62 or 63 times.
    const auto& src = sources[gallery.size() % sources.size()];
    const double r = turn(rng), dx = shift(rng), dy = shift(rng);
    std::vector<fpalgo_test::Minutia> out;
    for (const auto& m : src) {
      // Drops about one minutia in ten, so copies of one source also differ in their number of
      // points.
      if (keep(rng) < 0.1) continue;
      // The turn is about (128, 180), the middle of the 256 x 360 area, so the points stay near
      // their place; the shift is added afterwards.
      const double x = m.x - 128, y = m.y - 180;
      fpalgo_test::Minutia t = m;
      t.x = static_cast<int>(std::lround(x * std::cos(r) - y * std::sin(r) + 128 + dx));
      t.y = static_cast<int>(std::lround(x * std::sin(r) + y * std::cos(r) + 180 + dy));
      // The direction turns with the points, half a turn being 128 steps. For r = 0.35 the change
      // is 14 steps, so 250 becomes 264 and wraps to 8. Adding 256 keeps the sum positive before
      // the mask when the turn is negative.
      t.direction = (m.direction + static_cast<int>(std::lround(r * 128 / M_PI)) + 256) & 0xFF;
      // Points moved out of the area are dropped, not pushed back to its edge.
      if (t.x >= 0 && t.x < 256 && t.y >= 0 && t.y < 360) out.push_back(t);
    }
    gallery.push_back(fpalgo_test::TemplateFromMinutiae(out, 99, 60));
  }
  return gallery;
}

// One probe against the whole gallery, the gallery split over all cores.
void BM_Search1N_10000(benchmark::State& state) {
  static const std::vector<Template> gallery = Gallery();
  static const Pairs probes = IsoPairs("fvc2002-db1b", true);
  if (gallery.empty() || probes.empty()) {
    state.SkipWithError("no templates (shared data missing?)");
    return;
  }
  // hardware_concurrency may return 0 when the number is unknown; at least one thread has to run.
  const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  fpalgo::AlgInit();
  std::size_t probe = 0;
  for (auto _ : state) {
    const Template& p = probes[probe].first;
    std::atomic<std::size_t> next{0};
    std::atomic<int> hits{0};
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t) {
      pool.emplace_back([&] {
        // Each thread fetches the next free index from the shared counter, so each template is
        // compared once and a thread with quick comparisons takes on more of them. A thread ends
        // when its index passes the end of the gallery.
        for (std::size_t i = next++; i < gallery.size(); i = next++) {
          float similarity = 0.0f;
          fpalgo::AlgMatch(p.data(), gallery[i].data(), &similarity);
          if (similarity >= 0.34f) ++hits;
        }
      });
    }
    // The threads use next and hits by reference, so they must end before hits is read and before
    // both go out of scope. Starting and joining them is part of the measured time.
    for (auto& th : pool) th.join();
    benchmark::DoNotOptimize(hits.load());
    // The pairs are ordered by their first template, with seven for the first impression, so steps
    // of 7 change the probe: pairs 0, 7 and 14 start with impressions 1, 2 and 3 of the first
    // finger.
    probe = (probe + 7) % probes.size();
  }
  fpalgo::AlgFree();
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(gallery.size()));
  state.counters["threads"] = threads;
}

void BM_AlgExtract_Synthetic(benchmark::State& s) { static const auto i = SyntheticImages(); ExtractImages(s, i); }
// Time of each extraction step on the real set DB1 (microseconds per
// image), measured between the frame's stage reports.
class StageClock : public fpalgo::StageObserver {
 public:
  // Call this right before each extraction; otherwise the first step is also charged with the time
  // since the previous image.
  void Start() { last_ = std::chrono::steady_clock::now(); }
  void After(std::string_view step, const fpalgo::AlgWorkspace&, const fpalgo::MinutiaCandidates*,
             const fpalgo::MinutiaeSet*) override {
    const auto now = std::chrono::steady_clock::now();
    // Adds up the time under the step's name, over all images.
    micros_[std::string(step)] += std::chrono::duration<double, std::micro>(now - last_).count();
    // Read again after the map update, so that its cost does not count towards the next step.
    last_ = std::chrono::steady_clock::now();
  }
  std::map<std::string, double> micros_;

 private:
  std::chrono::steady_clock::time_point last_;
};

void BM_ExtractionStageTimes_Db1(benchmark::State& state) {
  static const auto images = RealImages("fvc2002-db1b");
  if (images.empty()) {
    state.SkipWithError("no real prints (shared data missing?)");
    return;
  }
  auto work = std::make_unique<fpalgo::AlgWorkspace>();
  StageClock clock;
  std::size_t i = 0;
  for (auto _ : state) {
    // The extraction takes its image from plane 0 of the workspace. Copying comes before Start and
    // so appears in no step's time, though it is part of the iteration's total.
    std::copy(images[i].begin(), images[i].end(), work->Plane(0));
    fpalgo::PackedMinutiae packed;
    int quality = 0;
    clock.Start();
    fpalgo::ExtractMinutiae(*work, packed, quality, fpalgo::BuiltExtractionStages(), &clock);
    i = (i + 1) % images.size();
  }
  for (const auto& [step, micros] : clock.micros_) {
    // The sums cover all iterations, one image each, so this is the mean time of the step per
    // image.
    state.counters[step] = micros / static_cast<double>(state.iterations());
  }
}

void BM_AlgExtract_RealDb1(benchmark::State& s) { static const auto i = RealImages("fvc2002-db1b"); ExtractImages(s, i); }
void BM_AlgExtract_RealDb2(benchmark::State& s) { static const auto i = RealImages("fvc2002-db2b"); ExtractImages(s, i); }
void BM_ExtractionAgreement_Db1(benchmark::State& s) { ExtractionAgreement(s, "fvc2002-db1b"); }
void BM_ExtractionAgreement_Db2(benchmark::State& s) { ExtractionAgreement(s, "fvc2002-db2b"); }

void BM_AlgQuality_Synthetic(benchmark::State& state) {
  static const auto images = SyntheticImages();
  fpalgo::AlgInit();
  std::size_t i = 0;
  for (auto _ : state) {
    std::uint8_t quality = 0;
    fpalgo::AlgQuality(images[i].data(), &quality);
    benchmark::DoNotOptimize(quality);
    i = (i + 1) % images.size();
  }
  fpalgo::AlgFree();
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_AlgMatch_SyntheticSameFinger);
BENCHMARK(BM_AlgMatch_SyntheticDifferentFingers);
BENCHMARK(BM_AlgMatch_RealSameFinger);
BENCHMARK(BM_AlgMatch_RealDifferentFingers);
BENCHMARK(BM_AlgMatch_Db1OwnGenuine);
BENCHMARK(BM_AlgMatch_Db1OwnImpostor);
BENCHMARK(BM_AlgMatch_Db1Genuine);
BENCHMARK(BM_AlgMatch_Db1Impostor);
BENCHMARK(BM_AlgMatch_Db2Genuine);
BENCHMARK(BM_AlgMatch_Db2Impostor);
// Real time is used because the work is done in other threads, whose effort the main thread's CPU
// time does not show. Three iterations are fixed, as one already makes 10,000 comparisons.
BENCHMARK(BM_Search1N_10000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_AlgExtract_Synthetic)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AlgExtract_RealDb1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AlgExtract_RealDb2)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ExtractionStageTimes_Db1)->Unit(benchmark::kMicrosecond);
// One iteration is enough, since it goes through the whole set and the counters, not the time, are
// the result.
BENCHMARK(BM_ExtractionAgreement_Db1)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExtractionAgreement_Db2)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AlgQuality_Synthetic)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
