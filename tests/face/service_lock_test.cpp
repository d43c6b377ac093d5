// FaceAlgIni and FaceAlgFree from many connection threads at once: the
// service's face lock keeps the engine's replacement and release apart.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "commands.h"
#include "model_fixture.h"
#include "oculen.h"

#if defined(__SANITIZE_THREAD__)
#include <opencv2/core/utility.hpp>
#endif

namespace {

#if defined(__SANITIZE_THREAD__)
// OpenCV's worker pool is not built with ThreadSanitizer, so each hand-off to
// it would show as a race; the networks run on the calling thread instead.
const bool kOpenCvOnCallingThread = (cv::setNumThreads(0), true);
#endif

TEST(FaceServiceLock, EightThreadsInitAndFree) {
  facetest::TempDir dir;
  ASSERT_TRUE(qvmodel::WriteTestModelFolder(dir.path(), qvmodel::NewModelKey()));
  // The real library, with the test's folder in place of the one beside the program.
  selvane::Backends backends = selvane::LinkedBackends();
  const std::string folder = dir.path();
  backends.initAlg = [folder](const char*) { return wqInitAlg(folder.c_str()); };

  constexpr int kThreads = 8, kRounds = 3;
  std::atomic<int> badInit{0}, badFree{0}, freed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      selvane::Request ini{"FaceAlgIni", 0, ""}, fre{"FaceAlgFree", 0, ""};
      std::string reply;
      for (int i = 0; i < kRounds; ++i) {
        if (selvane::DispatchCommand(ini, reply, backends) != 0) ++badInit;
        if ((t + i) % 2 == 0) continue;  // leave some engines for others to replace
        int r = selvane::DispatchCommand(fre, reply, backends);
        if (r == 0) ++freed;
        else if (r != 12) ++badFree;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(badInit, 0);
  EXPECT_EQ(badFree, 0);
  EXPECT_GT(freed, 0);
  // However the threads interleaved, at most one engine is left.
  std::string reply;
  selvane::Request fre{"FaceAlgFree", 0, ""};
  int last = selvane::DispatchCommand(fre, reply, backends);
  EXPECT_TRUE(last == 0 || last == 12);
  EXPECT_EQ(selvane::DispatchCommand(fre, reply, backends), 12);
}

}  // namespace
