// The capture flags that a user's processes share, with their names taken
// first by another user: the shared memory object of earlier releases in
// /dev/shm no longer splits the user's processes (a cancel in one still ends a
// capture in another), and a flags file that another user made in the user's
// folder is never used: nothing captures without the flags.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "../fpdevice/other_user.h"
#include "../fpdevice/wait_child.h"

namespace {

namespace fs = std::filesystem;
using namespace fpdtest;

constexpr int kNotReachable = 121;

TEST(SquattedCaptureFlags, NeitherSplitTheUsersProcessesNorAreUsed) {
  if (geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
  const uid_t uid = SpareUid();
  if (access(("/run/user/" + std::to_string(uid)).c_str(), F_OK) == 0) GTEST_SKIP() << "the spare user has a session";
  // The name of earlier releases' object, made first by root: another user.
  const std::string object = "/Prindle.capture.v1." + std::to_string(uid);
  const struct {
    const char* name;
    bool fileOfAnotherUser;  // in the user's folder, made before
    const char* mode;        // the probe's
  } cases[] = {
      {"the /dev/shm object made by another user", false, "split"},
      {"the flags file in the user's folder made by another user", true, "refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    shm_unlink(object.c_str());
    const int shm = shm_open(object.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(shm, 0) << errno;
    ASSERT_EQ(ftruncate(shm, 64), 0);
    close(shm);
    SpareHome home(uid);
    ASSERT_FALSE(home.path.empty());
    if (c.fileOfAnotherUser) {
      const std::string folder = home.path + "/.qv-locks";
      ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
      ASSERT_EQ(chown(folder.c_str(), uid, static_cast<gid_t>(-1)), 0);
      const int fd = open((folder + "/Prindle.capture.v1.state").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
      ASSERT_GE(fd, 0);
      close(fd);
    }
    char tmpl[] = "/tmp/qvsim-XXXXXX";
    const std::string sim = mkdtemp(tmpl);
    ASSERT_EQ(chown(sim.c_str(), uid, static_cast<gid_t>(-1)), 0);
    pid_t child = fork();
    if (child == 0) {
      if (!BecomeUserWithHome(uid, home.passwd.path())) _exit(120);
      setenv("LD_LIBRARY_PATH", PLATFORM_SIM_DIR, 1);
      setenv("QV_FP_SIM_DIR", sim.c_str(), 1);
      execl(SQUATTED_STATE_PROBE, SQUATTED_STATE_PROBE, c.mode, static_cast<char*>(nullptr));
      _exit(errno == EACCES ? kNotReachable : 122);
    }
    const int rc = WaitChild(child, 120000);
    fs::remove_all(sim);
    shm_unlink(object.c_str());
    if (rc == kNotReachable) GTEST_SKIP() << "the build folder is closed to other users";
    if (rc == kNoNamespace) GTEST_SKIP() << "no mount namespace to give the spare user a home";
    EXPECT_EQ(rc, 0);
  }
}

}  // namespace
