// The folder in /tmp that earlier releases kept their locks in, made first by
// another user: it no longer switches a user's readers off. A user with a
// home of its own uses the reader as usual; a user with neither a session nor
// a home has no folder that no other user could make first, and the shipped
// libraries answer their failure codes and leave the reader alone instead of
// serialising only the threads of one process.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "other_user.h"

namespace fpdtest {
namespace {

namespace fs = std::filesystem;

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
    // The simulated reader notes every open of the reader in its folder.
    const int rc =
        RunSimProbeAs(uid, home ? &home->passwd : nullptr, PLATFORM_SIM_DIR, SQUATTED_LOCK_PROBE, c.expect);
    fs::remove_all(folder);
    if (rc == kNotReachable) GTEST_SKIP() << "the build folder is closed to other users";
    if (rc == kNoNamespace) GTEST_SKIP() << "no mount namespace to give the spare user a home";
    EXPECT_EQ(rc, 0);
  }
}

}  // namespace
}  // namespace fpdtest
