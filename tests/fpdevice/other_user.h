#pragma once
// A user of this test run alone: a uid no account has, so no other test and
// no session shares its folders. Without more it is a service user with
// neither a session nor a home; a child may give it a home of its own in a
// password file that only that child sees (BecomeUserWithHome).
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "wait_child.h"

namespace fpdtest {

using qvtest::WaitChild;

inline uid_t SpareUid() { return static_cast<uid_t>(2000000000u + static_cast<unsigned>(::getpid())); }

// The folder in /tmp that another user can make first under uid's name (the
// lock folder of earlier releases); it must never be used.
inline std::string TmpLockFolder(uid_t uid) { return "/tmp/.qv-locks-" + std::to_string(uid); }

// Exit status of a child that could not get a mount namespace of its own.
constexpr int kNoNamespace = 119;
// Exit status of a child whose program uid may not run (the build folder is
// closed to other users).
constexpr int kNotReachable = 121;

// In a child of fork: becomes uid (group nogroup); false when it cannot.
inline bool BecomeUser(uid_t uid) {
  return ::setgroups(0, nullptr) == 0 && ::setgid(65534) == 0 && ::setuid(uid) == 0;
}

// A copy of /etc/passwd in which uid has the home folder home; removed with
// the object.
class PasswdWithHome {
 public:
  PasswdWithHome(uid_t uid, const std::string& home) {
    char tmpl[] = "/tmp/qvpasswd-XXXXXX";
    const int fd = ::mkstemp(tmpl);
    if (fd < 0) return;
    ::close(fd);
    path_ = tmpl;
    std::ostringstream text;
    text << std::ifstream("/etc/passwd").rdbuf();
    std::ofstream(path_) << text.str() << "qvspare:x:" << uid << ":65534::" << home << ":/usr/sbin/nologin\n";
    ::chmod(path_.c_str(), 0644);
  }
  ~PasswdWithHome() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  PasswdWithHome(const PasswdWithHome&) = delete;
  PasswdWithHome& operator=(const PasswdWithHome&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A home folder of uid's own (with mode) and the password file naming it.
struct SpareHome {
  explicit SpareHome(uid_t uid, mode_t mode = 0700) : path(Make(uid, mode)), passwd(uid, path) {}
  ~SpareHome() { std::filesystem::remove_all(path); }
  static std::string Make(uid_t uid, mode_t mode) {
    char tmpl[] = "/tmp/qvhome-XXXXXX";
    const char* made = ::mkdtemp(tmpl);
    if (!made) return {};
    if (::chown(made, uid, 65534) != 0 || ::chmod(made, mode) != 0) {
      ::rmdir(made);
      return {};
    }
    return made;
  }
  std::string path;
  PasswdWithHome passwd;
};

// In a child of fork: sees passwdFile as /etc/passwd, in a mount namespace
// of its own, then becomes uid. Exits with kNoNamespace when no namespace can
// be had; false when the user cannot be become.
inline bool BecomeUserWithHome(uid_t uid, const std::string& passwdFile) {
  if (passwdFile.empty() || ::unshare(CLONE_NEWNS) != 0 ||
      ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount(passwdFile.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0)
    ::_exit(kNoNamespace);
  return BecomeUser(uid);
}

// Runs probe with its one argument as uid (given the home of passwd when not
// null) on the simulator build of the platform library in simLibrary, the
// simulated reader's folder one of uid's own made for the run and removed
// after. The probe's exit status (kNotReachable, kNoNamespace).
inline int RunSimProbeAs(uid_t uid, const PasswdWithHome* passwd, const char* simLibrary, const char* probe,
                         const char* arg) {
  char tmpl[] = "/tmp/qvsim-XXXXXX";
  if (!::mkdtemp(tmpl)) return -1;
  const std::string sim = tmpl;
  int rc = -1;
  if (::chown(sim.c_str(), uid, static_cast<gid_t>(-1)) == 0) {
    const pid_t child = ::fork();
    if (child == 0) {
      if (!(passwd ? BecomeUserWithHome(uid, passwd->path()) : BecomeUser(uid))) ::_exit(120);
      ::setenv("LD_LIBRARY_PATH", simLibrary, 1);
      ::setenv("QV_FP_SIM_DIR", sim.c_str(), 1);
      ::execl(probe, probe, arg, static_cast<char*>(nullptr));
      ::_exit(errno == EACCES ? kNotReachable : 122);
    }
    rc = WaitChild(child, 120000);
  }
  std::filesystem::remove_all(sim);
  return rc;
}

}  // namespace fpdtest
