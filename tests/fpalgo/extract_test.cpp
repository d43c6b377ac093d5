/*
 * Checks fingerprint extraction at two levels. The entry tests raise the initialisation count, run
 * AlgExtract or AlgQuality on whole pictures and read the minutiae back through Records, which
 * undoes the stored transform before positions are compared. The fixture and frame tests go below
 * those entries and call ExtractMinutiae or ExtractIntoTemplate with a workspace of their own, the
 * frame tests with probe stages that log their arguments through globals. The initialisation count
 * outlives a single test, so a test that raises it must bring it back to zero or the refusal test
 * fails.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fpalgo/algorithm.h"
#include "fpalgo/extract.h"
#include "fpalgo/template.h"
#include "support.h"

namespace {

using fpalgo_test::Image;
using fpalgo_test::Template;

// Balances AlgInit and AlgFree around one test.
struct Initialised {
  Initialised() { fpalgo::AlgInit(); }
  // Runs also when a failed ASSERT returns early from the test, so the count is not left raised
  // for the tests after it.
  ~Initialised() { fpalgo::AlgFree(); }
};

TEST(AlgorithmMark, EntriesRefuseUntilInitialisedAndAfterFree) {
  // A count left raised by another test would make the refusals below meaningless, so the test
  // stops at once.
  ASSERT_FALSE(fpalgo::AlgInitialised());
  const Image image(fpalgo::kImageSize, 128);
  Template t;
  // The 0xAA bytes and the -5.0 are marks: a refused call must return -9 and leave its outputs
  // untouched.
  t.fill(0xAA);
  std::uint8_t quality = 0xAA;
  const Template a{}, b{};
  float similarity = -5.0f;
  EXPECT_EQ(fpalgo::AlgExtract(0, 99, image.data(), t.data()), -9);
  EXPECT_EQ(fpalgo::AlgQuality(image.data(), &quality), -9);
  EXPECT_EQ(fpalgo::AlgMatch(a.data(), b.data(), &similarity), -9);
  EXPECT_EQ(quality, 0xAA);
  EXPECT_EQ(similarity, -5.0f);
  for (std::uint8_t byte : t) ASSERT_EQ(byte, 0xAA);

  fpalgo::AlgInit();
  fpalgo::AlgFree();
  EXPECT_EQ(fpalgo::AlgExtract(0, 99, image.data(), t.data()), -9);
}

// The mark counts: one caller's AlgFree leaves it set for a caller still
// between its own AlgInit and AlgFree, and surplus frees do not go below 0.
TEST(AlgorithmMark, CountsNestedCallers) {
  fpalgo::AlgInit();
  fpalgo::AlgInit();
  fpalgo::AlgFree();
  EXPECT_TRUE(fpalgo::AlgInitialised());
  fpalgo::AlgFree();
  EXPECT_FALSE(fpalgo::AlgInitialised());
  // This free is surplus. If it took the count to -1, the next AlgInit would only reach 0 and the
  // check after it would fail.
  fpalgo::AlgFree();
  fpalgo::AlgInit();
  EXPECT_TRUE(fpalgo::AlgInitialised());
  fpalgo::AlgFree();
  EXPECT_FALSE(fpalgo::AlgInitialised());
}

TEST(AlgGetCode, WritesExactlyFourBytes) {
  char buffer[8];
  std::memset(buffer, 0x55, sizeof buffer);
  EXPECT_EQ(fpalgo::AlgGetCode(buffer), 1);
  // The length is given because no terminating zero is written: byte 4 must still hold 0x55.
  EXPECT_EQ(std::string(buffer, 4), "1401");
  EXPECT_EQ(buffer[4], 0x55);
}

TEST(AlgExtract, UniformImagesGiveTheEmptyTemplateOfTheFingerCode) {
  Initialised mark;
  for (const int grey : {0, 128, 255}) {
    for (const int code : {99, 7}) {
      const Image image(fpalgo::kImageSize, static_cast<std::uint8_t>(grey));
      Template t;
      // Any byte that the extraction fails to write stays 0xAA and shows in the comparison of the
      // whole template below.
      t.fill(0xAA);
      ASSERT_EQ(fpalgo::AlgExtract(0, code, image.data(), t.data()), 1);
      Template empty;
      fpalgo::WriteEmptyTemplate(empty.data(), 0x12, static_cast<std::uint8_t>(code), 1);
      EXPECT_EQ(t, empty) << "grey " << grey << " code " << code;
    }
  }
}

// Declared here because the next test needs it before its definition.
std::vector<fpalgo::TemplateMinutia> Records(Template t);

// Pictures that push the stages to their edges: prints touching every
// border, noise, a checkerboard, stripes at the finest period, a single
// ridge. Each gives a valid template (run under the sanitizers, no stage
// reads outside its planes, overflows or divides by zero).
TEST(AlgExtract, HostilePicturesGiveValidTemplates) {
  Initialised mark;
  struct Case {
    const char* name;
    // The lambdas below capture nothing and so convert to this plain function pointer. Each must
    // return 0..255, since the value is cut to one byte when it is stored.
    int (*grey)(int x, int y);
  };
  const Case cases[] = {
      {"stripes over the whole frame", [](int x, int y) { return (x + 2 * y) % 9 < 4 ? 30 : 220; }},
      {"two-pixel stripes", [](int x, int) { return x % 2 ? 0 : 255; }},
      {"checkerboard", [](int x, int y) { return ((x / 3) + (y / 3)) % 2 ? 0 : 255; }},
      {"noise", [](int x, int y) { return static_cast<int>(((x * 73856093u) ^ (y * 19349663u)) % 256); }},
      {"one ridge", [](int x, int y) { return std::abs(x - 128) < 3 && y > 40 && y < 300 ? 0 : 230; }},
      {"dark print cut by the edges", [](int x, int y) { return (x * 3 + y) % 10 < 5 ? 0 : 60; }},
  };
  for (const Case& c : cases) {
    Image image(fpalgo::kImageSize);
    for (int y = 0; y < fpalgo::kImageHeight; ++y) {
      for (int x = 0; x < fpalgo::kImageWidth; ++x) {
        image[static_cast<std::size_t>(y * fpalgo::kImageWidth + x)] = static_cast<std::uint8_t>(c.grey(x, y));
      }
    }
    Template t;
    ASSERT_EQ(fpalgo::AlgExtract(0, 99, image.data(), t.data()), 1) << c.name;
    EXPECT_TRUE(fpalgo::TemplateCheckByteValid(t.data())) << c.name;
    // Byte 19 holds the number of minutiae. One hundred records of 4 bytes from byte 31 on end at
    // byte 430, well inside the 512-byte template.
    EXPECT_LE(t[19], 100) << c.name;
    for (const auto& m : Records(t)) {
      // An 8-pixel margin on every side of the 256 x 360 frame: 255 - 8 = 247 and 359 - 8 = 351.
      EXPECT_TRUE(m.x >= 8 && m.x <= 247 && m.y >= 8 && m.y <= 351) << c.name;
    }
  }
}

// AlgQuality is the quality the extraction computes before the packer
// lowers it.
TEST(AlgQuality, AgreesWithTheTemplateQuality) {
  Initialised mark;
  for (std::uint64_t seed = 1; seed <= 3; ++seed) {
    const fpsynth::Finger finger = fpsynth::MakeFinger(seed);
    const fpsynth::Rendered r = fpsynth::Render(finger, fpsynth::MakeImpression(seed, 0));
    // 0xEE lies above 100, so a call that reports success without writing the quality fails the
    // range check.
    std::uint8_t quality = 0xEE;
    ASSERT_EQ(fpalgo::AlgQuality(r.image.data(), &quality), 1);
    ASSERT_LE(quality, 100);
    Template t;
    ASSERT_EQ(fpalgo::AlgExtract(0, 99, r.image.data(), t.data()), 1);
    // With too few minutiae the template is the empty one, whose quality byte is 0 whatever
    // AlgQuality reports, so the two cannot be compared.
    if (t[19] == 0) {
      EXPECT_EQ(t[6], 0);  // the empty template
    } else {
      // Undoes the packer's lowering in place; before this call byte 6 holds the lowered value.
      fpalgo::RestoreTemplateQuality(t.data());
      EXPECT_EQ(t[6], quality);
    }
  }
}

// The smaller angle between two directions, 0 to 180. For 350 and 10 the difference is 340, and
// min(340, 20) gives 20, so directions on both sides of zero count as close.
int DegreesApart(int a, int b) {
  const int d = std::abs(a - b) % 360;
  return std::min(d, 360 - d);
}

// The template's minutiae as the extraction found them (transform undone).
std::vector<fpalgo::TemplateMinutia> Records(Template t) {
  // Works in place on the by-value copy, so the caller's template keeps its stored form.
  fpalgo::RestoreOwnTemplate(t.data());
  std::vector<fpalgo::TemplateMinutia> out;
  // Records start at byte 31 and take 4 bytes each, so record 3 starts at byte 43.
  for (int i = 0; i < t[19]; ++i) out.push_back(fpalgo::ReadMinutiaRecord(t.data() + 31 + 4 * i));
  return out;
}

// The caller must hold an Initialised, else AlgExtract answers -9. EXPECT is used because ASSERT
// returns without a value and cannot stand in a function that returns one.
std::vector<fpalgo::TemplateMinutia> Extract(const Image& image) {
  Template t;
  EXPECT_EQ(fpalgo::AlgExtract(0, 99, image.data(), t.data()), 1);
  return Records(t);
}

// True when a single entry meets both limits, distance in pixels and direction in degrees, each
// inclusive. Entries are not used up: one extracted minutia can answer several queries, so counts
// built on this are not a one-to-one pairing.
bool Found(const std::vector<fpalgo::TemplateMinutia>& found, double x, double y, int degrees,
           double reach, int tolerance) {
  for (const auto& m : found) {
    if (std::hypot(m.x - x, m.y - y) <= reach && DegreesApart(m.direction, degrees) <= tolerance) {
      return true;
    }
  }
  return false;
}

// Keeps what selection produced, also when it is too little for a template.
class SelectedSet : public fpalgo::StageObserver {
 public:
  void After(std::string_view step, const fpalgo::AlgWorkspace&, const fpalgo::MinutiaCandidates*,
             const fpalgo::MinutiaeSet* set) override {
    // Copies the set, because the fixture test reads it after the extraction has returned.
    if (step == "SelectMinutiae" && set != nullptr) selected = *set;
  }
  fpalgo::MinutiaeSet selected{};
};

// The geometry fixtures hold one minutia each, too few for a template: the
// selected set goes through the template writer, and its record must be
// the one the fixture was drawn for. The skeleton's junction lies about
// half a ridge width into the stem, hence the larger reach for the fork.
TEST(GeometryFixtures, KnownMinutiaGivesItsRecord) {
  struct Case {
    const char* name;
    int x, y, degrees;
    double reach;
  };
  const Case cases[] = {
      {"ridge_ending", 128, 170, 270, 3.0},  // ridge running down: 64 units
      {"bifurcation", 128, 180, 180, 5.0},   // fork opening to the left: 128 units
  };
  for (const Case& c : cases) {
    fpsynth::Image image;
    ASSERT_TRUE(fpsynth::ReadPgm(std::string(FPALGO_FIXTURES) + "/" + c.name + ".pgm", image));
    // The workspace holds several whole image planes, hence the heap. This path does not pass
    // through the entries that check the initialisation count, so the test needs no Initialised.
    auto work = std::make_unique<fpalgo::AlgWorkspace>();
    // The frame starts from the picture in plane 0, so it must be there before the call.
    std::memcpy(work->Plane(0), image.data(), fpalgo::kImageSize);
    SelectedSet observer;
    fpalgo::PackedMinutiae packed{};
    int quality = 0;
    // The result is ignored on purpose: one minutia is too few for a template, and what matters is
    // the set that the observer kept.
    fpalgo::ExtractMinutiae(*work, packed, quality, fpalgo::BuiltExtractionStages(), &observer);
    std::vector<fpalgo_test::Minutia> minutiae;
    for (int i = 0; i < observer.selected.count; ++i) {
      const auto& e = observer.selected.entries[i];
      minutiae.push_back({e.x, e.y, e.direction, e.kind});
    }
    // Sending the set through the writer and back checks the record's degrees, not the internal
    // units. Units split the turn into 256 and run the other way: 64 units become 360 - 90 = 270
    // degrees, and 128 become 180.
    const auto found = Records(fpalgo_test::TemplateFromMinutiae(minutiae, 99, quality));
    EXPECT_TRUE(Found(found, c.x, c.y, c.degrees, c.reach, 10))
        << c.name << ": no record near (" << c.x << ", " << c.y << ") at " << c.degrees
        << " degrees among " << found.size();
  }
}

TEST(SyntheticPrints, ExtractionFindsPlantedMinutiae) {
  Initialised mark;
  // The first two counters measure how many planted minutiae are found, the last two how many
  // extracted ones are real.
  int planted = 0, recalled = 0, extracted = 0, genuine = 0;
  for (std::uint64_t seed = 1; seed <= 4; ++seed) {
    const fpsynth::Rendered r =
        fpsynth::Render(fpsynth::MakeFinger(seed), fpsynth::MakeImpression(seed, 0));
    const auto found = Extract(r.image);
    for (const auto& t : r.truth) {
      ++planted;
      const int degrees = fpalgo::DirectionToDegrees(static_cast<std::uint8_t>(t.direction));
      if (Found(found, t.x, t.y, degrees, 8.0, 23)) ++recalled;
    }
    for (const auto& m : found) {
      ++extracted;
      for (const auto& t : r.truth) {
        // Position alone decides here, and the break counts an extracted minutia once even when
        // several planted ones lie near.
        if (std::hypot(m.x - t.x, m.y - t.y) <= 8.0) {
          ++genuine;
          break;
        }
      }
    }
  }
  // Whole-number form of at least 70 percent, which avoids a division; the next check asks for
  // half in the same way.
  EXPECT_GE(recalled * 10, planted * 7) << recalled << " of " << planted << " planted found";
  EXPECT_GE(genuine * 2, extracted) << genuine << " of " << extracted << " near a planted one";
  // With nothing extracted, the check above would pass as 0 >= 0.
  EXPECT_GT(extracted, 0);
}

// The print turned by 180 degrees (the reversed image) gives the turned
// minutiae: position and direction conventions agree with the turn that
// the matcher applies to templates.
TEST(SyntheticPrints, TurnedImageGivesTheTurnedTemplate) {
  Initialised mark;
  int total = 0, agree = 0;
  for (std::uint64_t seed = 1; seed <= 3; ++seed) {
    const fpsynth::Rendered r =
        fpsynth::Render(fpsynth::MakeFinger(seed), fpsynth::MakeImpression(seed, 0));
    Template straight, turned;
    ASSERT_EQ(fpalgo::AlgExtract(0, 99, r.image.data(), straight.data()), 1);
    const fpsynth::Rendered reversed = fpsynth::Turn180(r);
    ASSERT_EQ(fpalgo::AlgExtract(0, 99, reversed.image.data(), turned.data()), 1);
    const auto found = Records(turned);
    // The stored transform must be undone before the turn, so that the half turn acts on the plain
    // coordinates that Records gives for the other template.
    ASSERT_EQ(fpalgo::RestoreOwnTemplate(straight.data()), 0);
    ASSERT_EQ(fpalgo::RotateTemplate180(straight.data()), 0);
    for (int i = 0; i < straight[19]; ++i) {
      // Reads the records directly, because straight has already been restored and Records would
      // restore it a second time.
      const auto m = fpalgo::ReadMinutiaRecord(straight.data() + 31 + 4 * i);
      ++total;
      agree += Found(found, m.x, m.y, m.direction, 6.0, 15);
    }
  }
  // Without this, empty templates would pass the next check as 0 >= 0.
  ASSERT_GT(total, 0);
  EXPECT_GE(agree * 10, total * 7) << agree << " of " << total;
}

// Both real sets load whole through the TIFF decoder, with their reference
// minutiae, and the first impression of every finger gives a template.
TEST(RealPrints, EveryPrintOfBothSetsLoadsAndExtracts) {
  if (fpalgo_test::SharedDataDir().empty()) GTEST_SKIP() << "no shared data";
  Initialised mark;
  for (const char* database : {"fvc2002-db1b", "fvc2002-db2b"}) {
    const auto prints = fpalgo_test::LoadRealPrints(database);
    // Ten fingers with eight impressions each.
    ASSERT_EQ(prints.size(), 80u) << database;
    for (const auto& p : prints) {
      EXPECT_GE(p.reference.size(), 10u) << p.name;
      if (p.impression != 1) continue;
      Template t;
      ASSERT_EQ(fpalgo::AlgExtract(0, 99, p.image.data(), t.data()), 1);
      // Seven minutiae are the fewest that make a template, so this rules out the empty one.
      EXPECT_GE(t[19], 7) << p.name;
      EXPECT_TRUE(fpalgo::TemplateCheckByteValid(t.data()));
    }
  }
}

TEST(StageStatus, EveryExtractionStageIsBuilt) {
  EXPECT_TRUE(fpalgo::MissingStages(fpalgo::BuiltExtractionStages()).empty());
}

// The frame itself, driven through probe stages that only record how they
// are called: order, planes and maps of every step.
std::vector<std::string>* g_calls = nullptr;
// The probe lambdas capture nothing and reach the log, the workspace and the number of minutiae to
// deliver through these globals. A test must set all three before it runs the probes, as the
// pointers are used unchecked.
fpalgo::AlgWorkspace* g_work = nullptr;
int g_selected = 0;

// Names a pointer by comparing it with the start of each plane and map. A pointer into the middle
// of one gives "?", so a stage that is handed an offset address shows up in the log.
std::string Where(const std::uint8_t* p) {
  if (p == nullptr) return "-";
  for (int i = 0; i < 5; ++i) {
    if (p == g_work->Plane(i)) return std::string(1, 'P').append(std::to_string(i));
  }
  if (p == g_work->F()) return "F";
  if (p == g_work->O2()) return "O2";
  return "?";
}
// Arguments left out are null and print as "-": a call with plane 1 alone is logged as
// "Normalise(P1,-,-)".
void Record(const std::string& name, const std::uint8_t* a, const std::uint8_t* b = nullptr,
            const std::uint8_t* c = nullptr) {
  g_calls->push_back(name + "(" + Where(a) + "," + Where(b) + "," + Where(c) + ")");
}

fpalgo::ExtractionStages ProbeStages() {
  fpalgo::ExtractionStages s;
  s.boxSmooth3x3 = [](std::uint8_t* p, int, int) { Record("BoxSmooth3x3", p); };
  s.normaliseLocalContrast = [](std::uint8_t* p) { Record("Normalise", p); };
  s.smoothAlongRidges = [](std::uint8_t* p, const std::uint8_t* o) { Record("SmoothAlong", p, o); };
  s.smoothCross5 = [](std::uint8_t* d, const std::uint8_t* src) { Record("Cross5", d, src); };
  s.analyseBlocks = [](std::uint8_t* a, std::uint8_t* b, std::uint8_t* m) {
    Record("AnalyseBlocks", a, b, m);
    // Stands for the picture's quality; the tests expect the frame to hand this 57 on to its
    // caller.
    return 57;
  };
  s.computeOrientationMap = [](const std::uint8_t* i, std::uint8_t* m) { Record("Orientation", i, m); };
  s.mergeBackgroundBits = [](const std::uint8_t* a, std::uint8_t* b) { Record("Merge", a, b); };
  s.estimateRidgeFrequency = [](const std::uint8_t* i, const std::uint8_t* o, std::uint8_t* f) {
    // F must be cleared before every estimate.
    for (std::size_t k = 0; k < fpalgo::kMapSize; ++k) ASSERT_EQ(f[k], 0);
    // Leaves the map dirty, so the zero check above passes on the second estimate only if the
    // frame clears F in between.
    std::memset(f, 9, fpalgo::kMapSize);
    Record("Frequency", i, o, f);
  };
  s.enhanceRidges = [](std::uint8_t* i, const std::uint8_t* o, const std::uint8_t* f) { Record("Enhance", i, o, f); };
  s.binariseRidges = [](std::uint8_t* i, const std::uint8_t* f) { Record("Binarise", i, f); };
  s.removeSmallBlobs = [](std::uint8_t* i) {
    Record("Blobs", i);
    i[0] = 0x42;  // must reach plane 1 through the copy of step 11
  };
  s.thinRidges = [](std::uint8_t* i) { Record("Thin", i); };
  s.detectMinutiae = [](std::uint8_t* sk, std::uint8_t* bin, const std::uint8_t* o,
                        fpalgo::MinutiaCandidates& c) {
    // The copy from plane 0 to plane 1 is no stage and leaves no line in the log; the byte set by
    // the blob probe proves that it took place after that stage.
    EXPECT_EQ(bin[0], 0x42);
    EXPECT_EQ(c.count, 0u);
    Record("Detect", sk, bin, o);
  };
  s.pruneMinutiae = [](std::uint8_t* sk, fpalgo::MinutiaCandidates&) { Record("Prune", sk); };
  s.selectMinutiae = [](std::uint8_t* sk, const std::uint8_t* o, fpalgo::MinutiaCandidates&,
                        fpalgo::MinutiaeSet& set) {
    Record("Select", sk, o);
    EXPECT_EQ(set.count, 0);
    for (int i = 0; i < g_selected; ++i) {
      // Entry i is computable by hand: i = 3 gives x = 50, y = 90 and direction 90, which the
      // template test looks up again.
      set.entries[i] = fpalgo::MinutiaeEntry{static_cast<std::uint16_t>(20 + 10 * i),
                                             static_cast<std::uint16_t>(30 + 20 * i), 1,
                                             static_cast<std::uint8_t>(i * 30), {0, 0}};
    }
    set.count = static_cast<std::uint16_t>(g_selected);
  };
  return s;
}

TEST(ExtractionFrame, RunsTheStagesInOrderOnTheirPlanes) {
  std::vector<std::string> calls;
  auto work = std::make_unique<fpalgo::AlgWorkspace>();
  g_calls = &calls;
  g_work = work.get();
  g_selected = 7;
  fpalgo::PackedMinutiae packed{};
  int quality = -1;
  EXPECT_EQ(fpalgo::ExtractMinutiae(*work, packed, quality, ProbeStages()), 0);
  EXPECT_EQ(quality, 57);
  EXPECT_EQ(packed.count, 7);
  // Two passes are visible. The first enhances and binarises plane 0 with the map in plane 2; its
  // result yields a new orientation map in O2, which the second pass uses after the background
  // bits of plane 2 are merged in. Detection and selection go back to the map in plane 2, so
  // swapping the two maps fails here.
  const std::vector<std::string> expected = {
      "BoxSmooth3x3(P0,-,-)",    "Normalise(P1,-,-)",     "AnalyseBlocks(P0,P1,P2)",
      "SmoothAlong(P0,P2,-)",    "Cross5(P1,P0,-)",       "Frequency(P1,P2,F)",
      "Enhance(P0,P2,F)",        "Binarise(P0,F,-)",      "Orientation(P0,O2,-)",
      "SmoothAlong(P0,O2,-)",    "Merge(P2,O2,-)",        "Frequency(P0,O2,F)",
      "Enhance(P0,O2,F)",        "Binarise(P0,F,-)",      "Blobs(P0,-,-)",
      "Thin(P0,-,-)",            "Detect(P0,P1,P2)",      "Prune(P0,-,-)",
      "Select(P0,P2,-)"};
  EXPECT_EQ(calls, expected);
}

TEST(ExtractionFrame, SevenMinutiaeMakeATemplateSixDoNot) {
  auto work = std::make_unique<fpalgo::AlgWorkspace>();
  std::vector<std::string> calls;
  g_calls = &calls;
  g_work = work.get();
  // Both runs share one workspace, so the second starts with the planes and the map that the first
  // left behind.
  for (const int selected : {6, 7}) {
    g_selected = selected;
    Template t;
    t.fill(0xAA);
    // Too few minutiae are no error: the call returns 1 in both rounds, and the count in byte 19
    // tells the cases apart.
    EXPECT_EQ(fpalgo::ExtractIntoTemplate(0, 42, work.get(), t.data(), ProbeStages()), 1);
    EXPECT_TRUE(fpalgo::TemplateCheckByteValid(t.data()));
    EXPECT_EQ(t[5], 42);
    if (selected == 6) {
      EXPECT_EQ(t[19], 0);
      EXPECT_EQ(t[6], 0);
    } else {
      EXPECT_EQ(t[19], 7);
      ASSERT_EQ(fpalgo::RestoreOwnTemplate(t.data()), 0);
      fpalgo::RestoreTemplateQuality(t.data());
      EXPECT_EQ(t[6], 57);
      // Record 3 must be the probe's entry 3, which also shows that packing keeps the order of the
      // entries.
      const fpalgo::TemplateMinutia m = fpalgo::ReadMinutiaRecord(t.data() + 31 + 4 * 3);
      EXPECT_EQ(m.x, 50);
      EXPECT_EQ(m.y, 90);
      EXPECT_EQ(m.direction, fpalgo::DirectionToDegrees(90));
    }
  }
  EXPECT_EQ(fpalgo::BuildTemplate(0x12, 99, nullptr, nullptr), -2);
}

}  // namespace
