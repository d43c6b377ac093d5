#include "key_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace sim {

namespace {

// What the server reads or writes in the folder, besides its socket and the
// temporary files of its state (made afresh, never found).
constexpr const char* kServerFiles[] = {"server.lock", "hid.node", "cdrom.node", "hid.state",
                                        "cdrom.state", "apps",     "faults",     "violations"};

// Others may rename or remove entries of a folder they may write, unless
// its sticky bit keeps each entry its owner's.
bool OthersCanReplace(const struct stat& st) { return (st.st_mode & 022) != 0 && (st.st_mode & S_ISVTX) == 0; }

// A file of this user's own: regular, with no second name.
bool OwnFile(const struct stat& st) { return S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_uid == ::geteuid(); }

}  // namespace

std::string CheckedKeyFolder(const std::string& path) {
  char real[PATH_MAX];
  if (path.empty() || !::realpath(path.c_str(), real)) return {};
  const std::string resolved = real;
  const uid_t me = ::geteuid();
  // Each folder of the path in turn, opened without following a link, so
  // what is checked is what the path names.
  int dir = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  size_t begin = 1;
  bool ok = false;
  while (dir >= 0) {
    struct stat st {};
    if (::fstat(dir, &st) != 0 || !S_ISDIR(st.st_mode) || (st.st_uid != 0 && st.st_uid != me) || OthersCanReplace(st))
      break;
    if (begin >= resolved.size()) {
      ok = st.st_uid == me;
      break;
    }
    size_t slash = resolved.find('/', begin);
    if (slash == std::string::npos) slash = resolved.size();
    const std::string part = resolved.substr(begin, slash - begin);
    begin = slash + 1;
    int next = ::openat(dir, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(dir);
    dir = next;
  }
  if (dir >= 0) ::close(dir);
  return ok ? resolved : std::string();
}

int OpenKeyFile(const std::string& folder, const char* name, int flags, mode_t mode) {
  // Nothing is cut before the file is known to be this user's, and a FIFO
  // put in its place does not hold the open.
  const bool truncate = (flags & O_TRUNC) != 0;
  int fd = ::open((folder + "/" + name).c_str(),
                  (flags & ~O_TRUNC) | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, mode);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !OwnFile(st) || (truncate && ::ftruncate(fd, 0) != 0)) {
    ::close(fd);
    errno = EPERM;
    return -1;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

bool KeyFilesUsable(const std::string& folder) {
  struct stat st {};
  for (const char* name : kServerFiles) {
    if (::lstat((folder + "/" + name).c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      return false;
    }
    if (!OwnFile(st)) return false;
  }
  if (::lstat((folder + "/key.sock").c_str(), &st) == 0) return S_ISSOCK(st.st_mode) && st.st_uid == ::geteuid();
  return errno == ENOENT;
}

bool ReadKeyFile(const std::string& folder, const char* name, std::string* text) {
  int fd = OpenKeyFile(folder, name, O_RDONLY);
  if (fd < 0) return false;
  text->clear();
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) text->append(buf, static_cast<size_t>(n));
  ::close(fd);
  return n == 0;
}

}  // namespace sim
