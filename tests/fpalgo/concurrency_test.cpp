#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>
#include <vector>

#include "fpalgo/algorithm.h"
#include "support.h"

namespace {

// Callers wrap each call in AlgInit/AlgFree, as the fingerprint API does,
// from eight threads at once: no call may find the algorithm uninitialised.
TEST(Concurrency, EightThreadsNeverAnswerMinus9) {
  const fpsynth::Finger finger = fpsynth::MakeFinger(21);
  const fpsynth::Rendered print = fpsynth::Render(finger, fpsynth::MakeImpression(21, 0));
  const fpalgo_test::Template a =
      fpalgo_test::TemplateFromMinutiae(fpalgo_test::FromTruth(print.truth), 99, 60);
  const fpalgo_test::Template b = fpalgo_test::TemplateFromMinutiae(
      fpalgo_test::FromTruth(fpsynth::Turn180(print).truth), 99, 60);

  constexpr int kThreads = 8;
  constexpr int kCalls = 400;
  std::atomic<int> refused{0};
  std::atomic<int> calls{0};
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Start together so that the calls overlap.
      ready.fetch_add(1);
      while (ready.load() < kThreads) std::this_thread::yield();
      for (int i = 0; i < kCalls; ++i) {
        fpalgo::AlgInit();
        int result = 0;
        switch ((t + i) % 3) {
          case 0: {
            fpalgo_test::Template out;
            result = fpalgo::AlgExtract(0, 99, print.image.data(), out.data());
            break;
          }
          case 1: {
            float similarity;
            result = fpalgo::AlgMatch(a.data(), b.data(), &similarity);
            break;
          }
          default: {
            std::uint8_t quality;
            result = fpalgo::AlgQuality(print.image.data(), &quality);
          }
        }
        fpalgo::AlgFree();
        if (result == -9) ++refused;
        ++calls;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(calls.load(), kThreads * kCalls);
  EXPECT_EQ(refused.load(), 0);
  EXPECT_FALSE(fpalgo::AlgInitialised());
}

// The interleaving that a single process-wide flag gets wrong, forced: a
// second caller's AlgInit/AlgFree completes inside the first caller's pair.
TEST(Concurrency, AnotherCallersFreeLeavesACallInFlightRunning) {
  const fpalgo_test::Image image(fpsynth::kImageSize, 128);
  std::latch firstInitialised(1), secondDone(1);
  int result = 0;
  std::thread first([&] {
    fpalgo::AlgInit();
    firstInitialised.count_down();
    secondDone.wait();
    fpalgo_test::Template t;
    result = fpalgo::AlgExtract(0, 99, image.data(), t.data());
    fpalgo::AlgFree();
  });
  std::thread second([&] {
    firstInitialised.wait();
    fpalgo::AlgInit();
    fpalgo::AlgFree();
    secondDone.count_down();
  });
  first.join();
  second.join();
  EXPECT_EQ(result, 1);
}

}  // namespace
