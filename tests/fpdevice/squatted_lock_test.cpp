// A lock folder that another user made first: the shipped libraries answer
// their failure codes and leave the reader alone, instead of serialising only
// the threads of one process.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "other_user.h"
#include "wait_child.h"

namespace fpdtest {
namespace {

namespace fs = std::filesystem;

constexpr int kNotReachable = 121;

TEST(SquattedLockFolder, ExportsAnswerTheirFailureAndOpenNoReader) {
  if (geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
  const uid_t uid = SpareUid();
  if (access(("/run/user/" + std::to_string(uid)).c_str(), F_OK) == 0) GTEST_SKIP() << "the spare user has a session";
  const std::string folder = TmpLockFolder(uid);
  fs::remove_all(folder);
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);  // root's: the spare user cannot use it
  // The simulated reader's folder, where it notes every open of the reader.
  char tmpl[] = "/tmp/qvsim-XXXXXX";
  const std::string sim = mkdtemp(tmpl);
  ASSERT_EQ(chown(sim.c_str(), uid, static_cast<gid_t>(-1)), 0);
  pid_t child = fork();
  if (child == 0) {
    if (!BecomeUser(uid)) _exit(120);
    setenv("LD_LIBRARY_PATH", PLATFORM_SIM_DIR, 1);
    setenv("QV_FP_SIM_DIR", sim.c_str(), 1);
    execl(SQUATTED_LOCK_PROBE, SQUATTED_LOCK_PROBE, static_cast<char*>(nullptr));
    _exit(errno == EACCES ? kNotReachable : 122);
  }
  const int rc = WaitChild(child, 120000);
  fs::remove_all(sim);
  fs::remove_all(folder);
  if (rc == kNotReachable) GTEST_SKIP() << "the build folder is closed to other users";
  EXPECT_EQ(rc, 0);
}

}  // namespace
}  // namespace fpdtest
