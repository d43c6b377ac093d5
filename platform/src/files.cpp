#include "platform/files.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <dlfcn.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qv::fs {

ReadStatus ReadRegularFile(const std::string& path, size_t maxBytes, std::vector<uint8_t>& out, unsigned flags) {
  out.clear();
  int oflags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | ((flags & kNoFollow) ? O_NOFOLLOW : 0);
  int fd = ::open(path.c_str(), oflags);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return ReadStatus::kMissing;
    return errno == ELOOP ? ReadStatus::kNotRegular : ReadStatus::kFailed;
  }
  struct stat st {};
  ReadStatus status = ReadStatus::kOk;
  if (::fstat(fd, &st) != 0)
    status = ReadStatus::kFailed;
  else if (!S_ISREG(st.st_mode))
    status = ReadStatus::kNotRegular;
  else if ((flags & kTrusted) && ((st.st_uid != ::geteuid() && st.st_uid != 0) || (st.st_mode & 022) != 0))
    status = ReadStatus::kUntrusted;
  else if (static_cast<uint64_t>(st.st_size) > maxBytes)
    status = ReadStatus::kTooLarge;
  if (status != ReadStatus::kOk) {
    ::close(fd);
    return status;
  }
  // The size may change while reading: never more than maxBytes.
  out.resize(static_cast<size_t>(st.st_size));
  size_t done = 0;
  for (;;) {
    if (done == out.size()) {
      if (out.size() >= maxBytes) break;
      out.resize(std::min(maxBytes, out.size() + 4096));
    }
    ssize_t n = ::read(fd, out.data() + done, out.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) status = ReadStatus::kFailed;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  out.resize(status == ReadStatus::kOk ? done : 0);
  return status;
}

bool PrivateDirectory(const std::string& dir) {
  if (dir.empty()) return false;
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st {};
  return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 022) == 0;
}

namespace {

// The folder that holds the last part of an absolute path, opened one part at
// a time without following a link; -1 when a part is a link or no folder.
int OpenParentWithoutLinks(const std::string& path, std::string& last) {
  if (path.empty() || path[0] != '/') return -1;
  int dir = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  size_t begin = 1;
  for (size_t slash; dir >= 0 && (slash = path.find('/', begin)) != std::string::npos; begin = slash + 1) {
    std::string part = path.substr(begin, slash - begin);
    if (part.empty() || part == ".") continue;
    int next = ::openat(dir, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(dir);
    dir = next;
  }
  last = path.substr(begin);
  if (dir >= 0 && (last.empty() || last == "." || last == "..")) {
    ::close(dir);
    dir = -1;
  }
  return dir;
}

}  // namespace

bool WriteRegularFile(const std::string& path, const void* data, size_t size, unsigned flags) {
  if (path.empty() || (size && !data)) return false;
  int oflags = O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC | ((flags & (kNoFollow | kNoLinks)) ? O_NOFOLLOW : 0) |
               ((flags & kAppend) ? O_APPEND : 0);
  int fd = -1;
  if (flags & kNoLinks) {
    std::string last;
    int dir = OpenParentWithoutLinks(path, last);
    if (dir < 0) return false;
    fd = ::openat(dir, last.c_str(), oflags, 0600);
    ::close(dir);
  } else {
    fd = ::open(path.c_str(), oflags, 0600);
  }
  if (fd < 0) return false;
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (ok && (flags & kOwnOnly)) {
    // Another user's file would keep its owner and mode, and so its readers;
    // a second name would carry what is written elsewhere. The names are
    // counted again once the mode shuts others out.
    auto own = [&] { return ::fstat(fd, &st) == 0 && st.st_uid == ::geteuid() && st.st_nlink == 1; };
    ok = own() && ::fchmod(fd, 0600) == 0 && own();
  }
  ok = ok && ((flags & kAppend) || ::ftruncate(fd, 0) == 0);
  const auto* p = static_cast<const uint8_t*>(data);
  while (ok && size > 0) {
    ssize_t n = ::write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    if (n > 0) p += n, size -= static_cast<size_t>(n);
  }
  if (::close(fd) != 0) ok = false;
  return ok;
}

BoundedLogFile::BoundedLogFile(const std::string& path, size_t limit, unsigned mode) : limit_(limit) {
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW, mode);
  struct stat st {};
  if (fd_ >= 0 && (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode))) {
    ::close(fd_);
    fd_ = -1;
  }
}

BoundedLogFile::~BoundedLogFile() {
  if (fd_ >= 0) ::close(fd_);
}

// The last line is the note when it is a stamp's length and then the note:
// a line that merely ends with the note's text is not taken for it.
bool BoundedLogFile::endsWithNote(size_t size, size_t stampSize, const std::string& note) const {
  const size_t noteLine = stampSize + note.size();
  if (note.empty() || size < noteLine) return false;
  const bool wholeFile = size == noteLine;
  std::string tail(noteLine + (wholeFile ? 0 : 1), '\0');
  const off_t at = static_cast<off_t>(size - tail.size());
  if (::pread(fd_, tail.data(), tail.size(), at) != static_cast<ssize_t>(tail.size())) return false;
  return (wholeFile || tail[0] == '\n') && tail.compare(tail.size() - note.size(), note.size(), note) == 0;
}

namespace {

// Taking the size, the look for the note and the write are one step for all
// writers of the file; a reader of it that holds the lock only costs a few
// milliseconds, then the line goes without it.
bool LockForAMoment(int fd) {
  for (int i = 0; i < 20; ++i) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno != EWOULDBLOCK && errno != EINTR) return false;
    ::usleep(500);
  }
  return false;
}

}  // namespace

bool BoundedLogFile::append(const std::string& line, size_t stampSize, const std::string& note) {
  if (fd_ < 0 || line.empty() || stampSize > line.size()) return false;
  const bool locked = LockForAMoment(fd_);
  struct stat st {};
  std::string out;
  if (::fstat(fd_, &st) == 0 && !endsWithNote(static_cast<size_t>(st.st_size), stampSize, note)) {
    const size_t size = static_cast<size_t>(st.st_size);
    const size_t noteLine = stampSize + note.size();
    if (size + line.size() + noteLine <= limit_)
      out = line;
    else if (!note.empty() && size + noteLine <= limit_)
      out = line.substr(0, stampSize) + note;
  }
  ssize_t n = 0;
  if (!out.empty()) {
    do {
      n = ::write(fd_, out.data(), out.size());
    } while (n < 0 && errno == EINTR);
  }
  if (locked) ::flock(fd_, LOCK_UN);
  return out == line && n == static_cast<ssize_t>(line.size());
}

bool IsRegularFile(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool ClosedDirectory(const std::string& dir) {
  struct stat st {};
  return !dir.empty() && ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid() &&
         (st.st_mode & 077) == 0;
}

namespace {

// The user's home as the password database gives it, when it is a folder of
// the user's own that no one else may write; else empty. A link to it is
// followed: what counts is the folder it leads to.
std::string OwnHome() {
  const long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(hint > 0 ? static_cast<size_t>(hint) : 16384);
  passwd pw{}, *found = nullptr;
  int rc;
  while ((rc = ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found)) == ERANGE && buf.size() < (1u << 20))
    buf.resize(buf.size() * 2);
  if (rc != 0 || !found || !pw.pw_dir || pw.pw_dir[0] != '/') return {};
  std::string home = pw.pw_dir;
  while (home.size() > 1 && home.back() == '/') home.pop_back();
  struct stat st {};
  if (::stat(home.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 022) != 0)
    return {};
  return home;
}

}  // namespace

std::string UserPrivateFolder() {
  const std::string run = "/run/user/" + std::to_string(::getuid());
  if (ClosedDirectory(run)) return run;
  const std::string home = OwnHome();
  if (home.empty()) return {};
  const std::string dir = (home == "/" ? std::string() : home) + "/.qv-locks";
  ::mkdir(dir.c_str(), 0700);
  return ClosedDirectory(dir) ? dir : std::string();
}

std::string PrivateTempDirectory(const std::string& name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) return {};
  const std::string base = UserPrivateFolder();
  if (base.empty()) return {};
  const std::string dir = base + "/" + name;
  return PrivateDirectory(dir) ? dir : std::string();
}

}  // namespace qv::fs

namespace qv::lib {

void* LoadByPath(const std::string& absolutePath) {
  if (absolutePath.empty() || absolutePath[0] != '/') return nullptr;
  return ::dlopen(absolutePath.c_str(), RTLD_NOW | RTLD_LOCAL);
}

void* Symbol(void* library, const char* name) { return library ? ::dlsym(library, name) : nullptr; }

void Unload(void* library) {
  if (library) ::dlclose(library);
}

}  // namespace qv::lib
