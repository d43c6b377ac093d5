// The folder in /tmp that earlier releases kept their locks in, made first by
// another user: it no longer switches a user's readers off. A user with a
// home of its own uses the reader as usual; a user with neither a session nor
// a home has no folder that no other user could make first, and the shipped
// libraries answer their failure codes and leave the reader alone instead of
// serialising only the threads of one process.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "other_user.h"
#include "wait_child.h"

namespace fpdtest {
namespace {

namespace fs = std::filesystem;

constexpr int kNotReachable = 121;

TEST(SquattedLockFolder, SwitchesOffNoUsersReader) {
  if (geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
  const uid_t uid = SpareUid();
  if (access(("/run/user/" + std::to_string(uid)).c_str(), F_OK) == 0) GTEST_SKIP() << "the spare user has a session";
  const std::string folder = TmpLockFolder(uid);
  const struct {
    const char* name;
    bool home;
    const char* expect;  // the probe's mode
  } cases[] = {
      {"a user with a home of its own", true, "works"},
      {"a user with neither a session nor a home", false, "closed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder);
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);  // root's: another user's for the spare user
    std::unique_ptr<SpareHome> home;
    if (c.home) home = std::make_unique<SpareHome>(uid);
    // The simulated reader's folder, where it notes every open of the reader.
    char tmpl[] = "/tmp/qvsim-XXXXXX";
    const std::string sim = mkdtemp(tmpl);
    ASSERT_EQ(chown(sim.c_str(), uid, static_cast<gid_t>(-1)), 0);
    pid_t child = fork();
    if (child == 0) {
      if (!(home ? BecomeUserWithHome(uid, home->passwd.path()) : BecomeUser(uid))) _exit(120);
      setenv("LD_LIBRARY_PATH", PLATFORM_SIM_DIR, 1);
      setenv("QV_FP_SIM_DIR", sim.c_str(), 1);
      execl(SQUATTED_LOCK_PROBE, SQUATTED_LOCK_PROBE, c.expect, static_cast<char*>(nullptr));
      _exit(errno == EACCES ? kNotReachable : 122);
    }
    const int rc = WaitChild(child, 120000);
    fs::remove_all(sim);
    fs::remove_all(folder);
    if (rc == kNotReachable) GTEST_SKIP() << "the build folder is closed to other users";
    if (rc == kNoNamespace) GTEST_SKIP() << "no mount namespace to give the spare user a home";
    EXPECT_EQ(rc, 0);
  }
}

}  // namespace
}  // namespace fpdtest
