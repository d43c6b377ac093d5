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
#include <string>

#include "../fpdevice/other_user.h"

namespace {

using namespace fpdtest;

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
    const int rc = RunSimProbeAs(uid, &home.passwd, PLATFORM_SIM_DIR, SQUATTED_STATE_PROBE, c.mode);
    shm_unlink(object.c_str());
    if (rc == kNotReachable) GTEST_SKIP() << "the build folder is closed to other users";
    if (rc == kNoNamespace) GTEST_SKIP() << "no mount namespace to give the spare user a home";
    EXPECT_EQ(rc, 0);
  }
}

}  // namespace
