#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "fpalgo/algorithm.h"
#include "fpalgo/match.h"
#include "fpalgo/matcher_area.h"
#include "fpalgo/matcher_stages.h"
#include "fpalgo/template.h"
#include "support.h"

namespace {

using fpalgo_test::Minutia;
using fpalgo_test::Template;
using fpalgo_test::TemplateFromMinutiae;

Template SomeTemplate(std::uint32_t seed, int count) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> x(8, 247), y(8, 351), a(0, 255);
  std::vector<Minutia> ms;
  for (int i = 0; i < count; ++i) ms.push_back(Minutia{x(rng), y(rng), a(rng), 1});
  return TemplateFromMinutiae(ms, 99, 60);
}

// An attempt that answers given raw similarities and keeps what it saw.
struct ScriptedAttempts {
  std::vector<double> raws;
  std::vector<Template> firsts;
  std::vector<Template> seconds;

  static int Run(void* context, const std::uint8_t* first, const std::uint8_t* second, double* raw,
                 std::uint8_t*) {
    auto* self = static_cast<ScriptedAttempts*>(context);
    Template a, b;
    std::memcpy(a.data(), first, 512);
    std::memcpy(b.data(), second, 512);
    self->firsts.push_back(a);
    self->seconds.push_back(b);
    *raw = self->raws.at(self->seconds.size() - 1);
    return 1;
  }
};

TEST(ScoreTemplates, TwoAttemptsRetryAndDoubling) {
  struct Case {
    std::vector<double> raws;  // first attempt, then the turned one if it runs
    int attempts;
    float similarity;
  };
  const Case cases[] = {
      {{0.08, 0.0}, 2, 0.4f},        // r1 = 40 leads to the turned attempt
      {{0.082}, 1, 0.82f},           // r1 = 41 doubles at once
      {{0.11}, 1, 1.0f},             // 1.1 capped
      {{0.03, 0.09}, 2, 0.9f},       // the turned attempt wins and doubles
      {{0.05, 0.0509}, 2, 0.25f},    // equal r keeps the first attempt's value
      {{0.0, 0.0}, 2, 0.0f},
      {{0.06, 0.02}, 2, 0.3f},       // the first attempt stays, undoubled
      {{0.999999, 0.0}, 1, 1.0f},
  };
  const Template first = SomeTemplate(1, 20), second = SomeTemplate(2, 20);
  for (const Case& c : cases) {
    ScriptedAttempts script{c.raws, {}, {}};
    float similarity = -1.0f;
    EXPECT_EQ(fpalgo::ScoreTemplatesWith(first.data(), second.data(), &similarity, nullptr,
                                         &ScriptedAttempts::Run, &script),
              1);
    EXPECT_EQ(static_cast<int>(script.seconds.size()), c.attempts) << c.raws[0];
    EXPECT_FLOAT_EQ(similarity, c.similarity) << c.raws[0];
  }
}

// From the saturating result on an attempt's score is 1, as the first
// attempt and as the turned one; one below, it is not. The matcher stops a
// comparison there, so the bound must be the score's own.
TEST(ScoreTemplates, SaturatingResultIsWhereTheScoreReachesOne) {
  const std::uint32_t r = fpalgo::SaturatingResult();
  ASSERT_GT(r, 0u);
  const auto raw = [](std::uint32_t result) { return static_cast<double>(result) * fpalgo::kResultToSimilarity; };
  struct Case {
    std::vector<double> raws;
    bool one;
  };
  const Case cases[] = {
      {{raw(r)}, true},         {{raw(r - 1)}, false},         {{raw(r + 1)}, true},
      {{0.03, raw(r)}, true},   {{0.03, raw(r - 1)}, false},   {{0.08, raw(r)}, true},
  };
  const Template first = SomeTemplate(1, 20), second = SomeTemplate(2, 20);
  for (const Case& c : cases) {
    ScriptedAttempts script{c.raws, {}, {}};
    float similarity = -1.0f;
    fpalgo::ScoreTemplatesWith(first.data(), second.data(), &similarity, nullptr, &ScriptedAttempts::Run,
                               &script);
    EXPECT_EQ(script.seconds.size(), c.raws.size());
    EXPECT_EQ(similarity == 1.0f, c.one) << c.raws.back() << " gives " << similarity;
  }
}

// The first template is compared as restored, the second as restored and
// then turned for the retry; the caller's buffers never change.
TEST(ScoreTemplates, SecondAttemptComparesTheTurnedCopy) {
  const Template first = SomeTemplate(3, 30), second = SomeTemplate(4, 25);
  const Template firstBefore = first, secondBefore = second;
  ScriptedAttempts script{{0.0, 0.0}, {}, {}};
  float similarity;
  fpalgo::ScoreTemplatesWith(first.data(), second.data(), &similarity, nullptr,
                             &ScriptedAttempts::Run, &script);
  ASSERT_EQ(script.seconds.size(), 2u);
  Template restoredFirst = first, restoredSecond = second;
  for (Template* t : {&restoredFirst, &restoredSecond}) {
    fpalgo::RestoreOwnTemplate(t->data());
    fpalgo::RestoreTemplateQuality(t->data());
  }
  EXPECT_EQ(script.firsts[0], restoredFirst);
  EXPECT_EQ(script.firsts[1], restoredFirst);
  EXPECT_EQ(script.seconds[0], restoredSecond);
  Template turned = restoredSecond;
  fpalgo::RotateTemplate180(turned.data());
  EXPECT_EQ(script.seconds[1], turned);
  EXPECT_EQ(first, firstBefore);
  EXPECT_EQ(second, secondBefore);
}

TEST(ScoreTemplates, OtherFormatsLoseTheirSingularPoints) {
  Template own = SomeTemplate(5, 12);
  const std::uint8_t slot[3] = {40, 50, 0xFE};
  std::memcpy(own.data() + 22, slot, 3);
  fpalgo::StoreTemplateCheckByte(own.data());
  Template other = own;
  other[2] = 0x13;  // another algorithm code
  fpalgo::StoreTemplateCheckByte(other.data());

  ScriptedAttempts script{{0.5}, {}, {}};
  float similarity;
  fpalgo::ScoreTemplatesWith(own.data(), other.data(), &similarity, nullptr,
                             &ScriptedAttempts::Run, &script);
  EXPECT_EQ(std::memcmp(script.firsts[0].data() + 22, slot, 3), 0);
  for (int i = 22; i <= 30; ++i) EXPECT_EQ(script.seconds[0][i], 0) << i;
  EXPECT_TRUE(fpalgo::TemplateCheckByteValid(script.seconds[0].data()));
  // Bytes other than the slots and the check byte are compared as they came.
  EXPECT_EQ(std::memcmp(script.seconds[0].data() + 31, other.data() + 31, 480), 0);
}

// The pass driver, with probe stages: a loader that only takes the count
// and a pass that answers scripted results, asking for pass 2 through the
// frame's pass window as the alignment search does.
struct PassScript {
  std::uint32_t pass1 = 0;
  std::uint32_t pass2 = 0;
  int passes = 0;
  std::int32_t referenceInPass2 = -1;
};
PassScript* g_script = nullptr;

fpalgo::MatcherStages ProbeMatcherStages() {
  fpalgo::MatcherStages s;
  s.loadTemplate = [](fpalgo::MatcherTemplate& slot, const std::uint8_t* t) {
    slot.count = t[19];
    slot.singularCount = 0;
    return 0;
  };
  s.pass = [](fpalgo::MatcherState& state, int pass) -> std::uint32_t {
    ++g_script->passes;
    if (pass == 1) {
      if (fpalgo::PassTwoWanted(state, g_script->pass1)) state.passTwoQueryCount = 1;
      return g_script->pass1;
    }
    g_script->referenceInPass2 = state.referenceCount;
    return g_script->pass2;
  };
  return s;
}

TEST(MatcherRun, SecondPassOnlyInsideThePassWindow) {
  struct Case {
    std::uint32_t pass1;
    int passes;
    std::uint32_t stored;
  };
  const Case cases[] = {{767, 1, 767},     {768, 2, (768 + 100) / 2},
                        {8000, 2, 4050},   {8001, 1, 8001},
                        {0, 1, 0},         {70000, 1, 70000}};
  const fpalgo::MatcherStages stages = ProbeMatcherStages();
  const Template first = SomeTemplate(6, 30), second = SomeTemplate(7, 17);
  auto workspace = std::make_unique<std::uint8_t[]>(fpalgo::kMatcherWorkspaceSize);
  for (const Case& c : cases) {
    PassScript script;
    script.pass1 = c.pass1;
    script.pass2 = 100;
    g_script = &script;
    auto state = std::make_unique<fpalgo::MatcherState>();
    fpalgo::MatcherInit(*state, stages);
    ASSERT_EQ(fpalgo::MatcherAttachWorkspace(*state, workspace.get()), 1);
    fpalgo::MatcherLoadTemplate(*state, state->slotA, first.data());
    EXPECT_EQ(fpalgo::MatcherCompare(*state, second.data()), c.stored >> 5);
    EXPECT_EQ(state->result, c.stored);
    EXPECT_EQ(script.passes, c.passes) << c.pass1;
    if (c.passes == 2) {
      EXPECT_EQ(script.referenceInPass2, 17);  // the second template leads
    }
    EXPECT_EQ(state->referenceCount, 30);
    EXPECT_EQ(state->slotA.count, 0);
    EXPECT_EQ(state->slotB.count, 17);
    EXPECT_EQ(state->slotA.minutiae, state->minutiaeA);
    fpalgo::MatcherReset(*state);
    EXPECT_EQ(state->workspace, nullptr);
  }
}

TEST(MatcherRun, SentinelsAndNoWorkspace) {
  auto workspace = std::make_unique<std::uint8_t[]>(fpalgo::kMatcherWorkspaceSize);
  auto state = std::make_unique<fpalgo::MatcherState>();
  fpalgo::MatcherInit(*state);
  EXPECT_EQ(fpalgo::MatcherAttachWorkspace(*state, nullptr), 0);
  EXPECT_EQ(fpalgo::MatcherRun(*state), 0u);
  ASSERT_EQ(fpalgo::MatcherAttachWorkspace(*state, workspace.get()), 1);
  std::uint32_t words[16];
  std::memcpy(words, workspace.get() + fpalgo::kSentinelOffset, sizeof words);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(words[i], 0xFFFFFFFFu);
  for (int i = 8; i < 16; ++i) EXPECT_EQ(words[i], 0u);
}

TEST(CompareTemplates, ResultAboveCertainCountsAsCertain) {
  const fpalgo::MatcherStages stages = ProbeMatcherStages();
  const Template a = SomeTemplate(8, 10), b = SomeTemplate(9, 10);
  auto workspace = std::make_unique<std::uint8_t[]>(fpalgo::kMatcherWorkspaceSize);
  double high = 0, certain = 0;
  for (auto [result, out] : {std::pair{70000u, &high}, std::pair{65536u, &certain}}) {
    PassScript script;
    script.pass1 = result;
    g_script = &script;
    fpalgo::CompareTemplates(a.data(), b.data(), out, workspace.get(), stages);
  }
  EXPECT_EQ(high, certain);
  EXPECT_DOUBLE_EQ(certain, 65536 * 0.000015258789);
  // A template without minutiae is not compared at all.
  const Template empty = TemplateFromMinutiae({}, 99, 0);
  PassScript script;
  script.pass1 = 65536;
  g_script = &script;
  double raw = -1;
  fpalgo::CompareTemplates(empty.data(), b.data(), &raw, workspace.get(), stages);
  EXPECT_EQ(raw, 0.0);
  EXPECT_EQ(script.passes, 0);
}

TEST(CompareTemplates, AHullLeftInTheWorkspaceIsNotTrustedByANewComparison) {
  // The reference hull an earlier comparison left in a workspace is a cache
  // of that comparison's: spoiled, it must not change the next one's score.
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> x(20, 220), y(20, 320), a(0, 255);
  std::vector<Minutia> ms, moved;
  for (int i = 0; i < 30; ++i) ms.push_back(Minutia{x(rng), y(rng), a(rng), 1});
  // Five of each print's minutiae are not in the other, so the hulls count.
  for (int i = 0; i < 25; ++i) moved.push_back(Minutia{ms[i].x + 12, ms[i].y + 7, ms[i].direction, ms[i].kind});
  for (int i = 0; i < 5; ++i) moved.push_back(Minutia{x(rng), y(rng), a(rng), 1});
  const Template first = TemplateFromMinutiae(ms, 99, 60), second = TemplateFromMinutiae(moved, 99, 60);
  const Template* orders[2][2] = {{&first, &second}, {&second, &first}};
  for (const auto& order : orders) {
    for (const auto& before : orders) {
      auto fresh = std::make_unique<std::uint8_t[]>(fpalgo::kMatcherWorkspaceSize);
      auto used = std::make_unique<std::uint8_t[]>(fpalgo::kMatcherWorkspaceSize);
      double want = 0, got = -1, earlier = 0;
      fpalgo::CompareTemplates(order[0]->data(), order[1]->data(), &want, fresh.get());
      fpalgo::CompareTemplates(before[0]->data(), before[1]->data(), &earlier, used.get());
      ASSERT_GT(earlier, 0.0);
      fpalgo::ScoreArea& area = fpalgo::PassAreaOf(used.get()).score;
      for (auto& p : area.refHull) p[0] = p[1] = 0;  // the hull spoiled, the points it was built from kept
      area.refHullCount = 3;
      fpalgo::CompareTemplates(order[0]->data(), order[1]->data(), &got, used.get());
      EXPECT_EQ(got, want) << (order[0] == &first) << (before[0] == &first);
    }
  }
}

TEST(AlgMatch, EmptyTemplateGivesZero) {
  fpalgo::AlgInit();
  const Template empty = TemplateFromMinutiae({}, 99, 0), some = SomeTemplate(10, 30);
  float similarity = -1.0f;
  EXPECT_EQ(fpalgo::AlgMatch(empty.data(), some.data(), &similarity), 1);
  EXPECT_EQ(similarity, 0.0f);
  fpalgo::AlgFree();
}

// A search hands in the same first template again and again and its
// prepared copy is kept: a first buffer changed in place, in its minutiae
// or only in its quality, scores as a fresh call does.
TEST(AlgMatch, FirstTemplateChangedInPlaceScoresAfresh) {
  fpalgo::AlgInit();
  const Template second = SomeTemplate(21, 28);
  Template first = SomeTemplate(21, 30);
  Template lowQuality = first;
  lowQuality[6] = 20;
  fpalgo::StoreTemplateCheckByte(lowQuality.data());
  std::vector<std::uint8_t> workspace(fpalgo::kMatcherWorkspaceSize);
  for (const Template& next : {first, SomeTemplate(22, 30), first, lowQuality, first}) {
    first = next;
    float kept = -1.0f, fresh = -1.0f;
    ASSERT_EQ(fpalgo::AlgMatch(first.data(), second.data(), &kept), 1);
    fpalgo::ScoreTemplates(first.data(), second.data(), &fresh, workspace.data());
    EXPECT_EQ(kept, fresh);
  }
  float same = 0.0f, changed = 0.0f;
  fpalgo::ScoreTemplates(SomeTemplate(21, 30).data(), second.data(), &same, workspace.data());
  fpalgo::ScoreTemplates(SomeTemplate(22, 30).data(), second.data(), &changed, workspace.data());
  EXPECT_GT(same, changed);  // the change matters to the score
  fpalgo::AlgFree();
}

// Crafted and random templates as web pages may send them: the call answers
// 1 with a similarity in [0, 1] and leaves both buffers as they were.
TEST(AlgMatch, CraftedTemplatesAreSafe) {
  fpalgo::AlgInit();
  std::mt19937 rng(12);
  for (int round = 0; round < 300; ++round) {
    std::vector<std::uint8_t> a(512), b(512);
    for (auto* t : {&a, &b}) {
      for (auto& byte : *t) byte = static_cast<std::uint8_t>(rng());
      if (round % 2 == 0) {  // own header with a valid check byte
        const std::uint8_t head[] = {0x43, 0x01, 0x12, 0x0E, 0x01};
        std::memcpy(t->data(), head, 5);
        fpalgo::StoreTemplateCheckByte(t->data());
      }
    }
    const std::vector<std::uint8_t> a0 = a, b0 = b;
    float similarity = -1.0f;
    ASSERT_EQ(fpalgo::AlgMatch(a.data(), b.data(), &similarity), 1);
    ASSERT_GE(similarity, 0.0f);
    ASSERT_LE(similarity, 1.0f);
    ASSERT_EQ(a, a0);
    ASSERT_EQ(b, b0);
  }
  fpalgo::AlgFree();
}

// Every matcher stage is entered in the stage table.
TEST(StageStatus, MatcherStagesAllBuilt) {
  EXPECT_TRUE(fpalgo::MissingStages(fpalgo::BuiltMatcherStages()).empty());
}

TEST(MatchLevels, ThresholdsAndScore) {
  const int thresholds[] = {34, 14, 23, 34, 48, 61, 34, 34, 34};  // levels 0..6, 9, -1
  const int levels[] = {0, 1, 2, 3, 4, 5, 6, 9, -1};
  for (int i = 0; i < 9; ++i) EXPECT_EQ(fpalgo::MatchLevelThreshold(levels[i]), thresholds[i]);
  EXPECT_EQ(fpalgo::MatchScore(0.339f), 33);
  EXPECT_FALSE(fpalgo::MatchesAtLevel(0.339f, 3));
  EXPECT_EQ(fpalgo::MatchScore(0.34f), 34);
  EXPECT_TRUE(fpalgo::MatchesAtLevel(0.34f, 3));
  EXPECT_EQ(fpalgo::MatchScore(1.0f), 100);
  // No similarity lies in [0.405, 0.81): what passes level 4 passes level 5.
  EXPECT_TRUE(fpalgo::MatchesAtLevel(0.81f, 5));
  EXPECT_FALSE(fpalgo::MatchesAtLevel(0.40f, 4));
}

}  // namespace

namespace {

// Different fingers must not match at level 3: synthetic prints from seeds,
// and the real prints of the shared data where this machine has them.
TEST(Impostors, DifferentSyntheticFingersStayBelowLevel3) {
  fpalgo::AlgInit();
  std::vector<Template> templates;
  for (std::uint64_t seed = 1; seed <= 6; ++seed) {
    const fpsynth::Rendered r =
        fpsynth::Render(fpsynth::MakeFinger(seed), fpsynth::MakeImpression(seed, 0));
    templates.push_back(TemplateFromMinutiae(fpalgo_test::FromTruth(r.truth), 99, 60));
  }
  for (std::size_t i = 0; i < templates.size(); ++i) {
    for (std::size_t j = i + 1; j < templates.size(); ++j) {
      float similarity = 0.0f;
      ASSERT_EQ(fpalgo::AlgMatch(templates[i].data(), templates[j].data(), &similarity), 1);
      EXPECT_FALSE(fpalgo::MatchesAtLevel(similarity, 3)) << i << " " << j;
    }
  }
  fpalgo::AlgFree();
}

TEST(Impostors, DifferentRealFingersStayBelowLevel5) {
  const auto prints = fpalgo_test::LoadRealPrints("fvc2002-db1b");
  if (prints.empty()) GTEST_SKIP() << "no shared data beside the repository (../shared/data)";
  fpalgo::AlgInit();
  int pairs = 0, accepted = 0;
  for (const auto& a : prints) {
    for (const auto& b : prints) {
      if (a.impression != 1 || b.impression != 1 || a.finger >= b.finger) continue;
      const Template ta = TemplateFromMinutiae(a.reference, 99, 70);
      const Template tb = TemplateFromMinutiae(b.reference, 99, 70);
      float similarity = 0.0f;
      ASSERT_EQ(fpalgo::AlgMatch(ta.data(), tb.data(), &similarity), 1);
      ++pairs;
      if (fpalgo::MatchesAtLevel(similarity, 5)) ++accepted;
    }
  }
  EXPECT_EQ(pairs, 45);
  EXPECT_EQ(accepted, 0);
  fpalgo::AlgFree();
}

}  // namespace
