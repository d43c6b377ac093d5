#pragma once
// A user of this test run alone: a uid no account has, so no other test and
// no session shares its folders (such as /tmp/.qv-locks-<uid>).
#include <grp.h>
#include <sys/types.h>
#include <unistd.h>

#include <string>

namespace fpdtest {

inline uid_t SpareUid() { return static_cast<uid_t>(2000000000u + static_cast<unsigned>(::getpid())); }

// The per-user lock folder the platform falls back to for uid.
inline std::string TmpLockFolder(uid_t uid) { return "/tmp/.qv-locks-" + std::to_string(uid); }

// In a child of fork: becomes uid (group nogroup); false when it cannot.
inline bool BecomeUser(uid_t uid) {
  return ::setgroups(0, nullptr) == 0 && ::setgid(65534) == 0 && ::setuid(uid) == 0;
}

}  // namespace fpdtest
