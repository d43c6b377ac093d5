#include "platform/named_mutex.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace qv::dev {

namespace {

// A directory only this user can write: owned by the user, no group or other bits.
bool PrivateDir(const std::string& dir) {
  struct stat st {};
  return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid() &&
         (st.st_mode & 077) == 0;
}

std::string LockDirectory() {
  std::string uid = std::to_string(::getuid());
  std::string run = "/run/user/" + uid;
  if (PrivateDir(run)) return run;
  std::string tmp = "/tmp/.qv-locks-" + uid;
  ::mkdir(tmp.c_str(), 0700);
  return PrivateDir(tmp) ? tmp : std::string();
}

int OpenLockFile(const std::string& path) {
  if (path.empty()) return -1;
  return ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
}

}  // namespace

NamedMutex::NamedMutex(const std::string& name, const std::string& dir) {
  std::string d = dir.empty() ? LockDirectory() : dir;
  if (!d.empty() && !name.empty() && name.find('/') == std::string::npos) path_ = d + "/" + name + ".lock";
  fd_ = OpenLockFile(path_);
  pid_ = ::getpid();
}

NamedMutex::~NamedMutex() {
  if (fd_ >= 0) ::close(fd_);
}

// A child of fork shares the parent's open file description and so its
// lock; it needs a description of its own.
bool NamedMutex::reopenIfForked() {
  if (pid_ == ::getpid()) return false;
  if (fd_ >= 0) ::close(fd_);
  fd_ = OpenLockFile(path_);
  pid_ = ::getpid();
  depth_ = 0;
  return true;
}

void NamedMutex::lock() {
  local_.lock();
  reopenIfForked();
  if (depth_++ == 0 && fd_ >= 0) {
    while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
}

bool NamedMutex::try_lock() {
  if (!local_.try_lock()) return false;
  reopenIfForked();
  if (depth_ == 0 && fd_ >= 0 && ::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    local_.unlock();
    return false;
  }
  ++depth_;
  return true;
}

void NamedMutex::unlock() {
  if (--depth_ == 0 && fd_ >= 0) ::flock(fd_, LOCK_UN);
  local_.unlock();
}

}  // namespace qv::dev
