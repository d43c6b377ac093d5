#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace qv::files {
namespace {

bool WriteAllFd(int fd, const uint8_t* p, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Owned by this user, a real folder (no link), no one else may write it.
bool OwnFolder(const std::string& dir) {
  struct stat st {};
  return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
         (st.st_mode & 077) == 0;
}

}  // namespace

ReadStatus ReadRegularFile(const char* path, size_t maxBytes, std::vector<uint8_t>& content) {
  content.clear();
  if (!path || !*path) return ReadStatus::kMissing;
  int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? ReadStatus::kMissing : ReadStatus::kNotRegular;
  struct stat st {};
  ReadStatus status = ReadStatus::kOk;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
    status = ReadStatus::kNotRegular;
  else if (st.st_size < 0 || static_cast<uint64_t>(st.st_size) > maxBytes)
    status = ReadStatus::kTooLarge;
  if (status == ReadStatus::kOk) {
    content.resize(static_cast<size_t>(st.st_size));
    size_t done = 0;
    while (done < content.size()) {
      ssize_t n = ::read(fd, content.data() + done, content.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    // A file that shrank meanwhile gives what it had.
    content.resize(done);
  }
  ::close(fd);
  if (status != ReadStatus::kOk) content.clear();
  return status;
}

bool WriteRegularFile(const char* path, const void* data, size_t size) {
  if (!path || !*path) return false;
  int fd = ::open(path, O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::ftruncate(fd, 0) == 0 &&
            WriteAllFd(fd, static_cast<const uint8_t*>(data), size);
  if (::close(fd) != 0) ok = false;
  return ok;
}

bool IsRegularFile(const char* path) {
  struct stat st {};
  return path && ::lstat(path, &st) == 0 && S_ISREG(st.st_mode);
}

std::string PrivateTempDirectory(const char* name) {
  if (!name || !*name) return {};
  std::string base;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && *runtime == '/' && OwnFolder(runtime))
    base = std::string(runtime) + "/" + name;
  else
    base = "/tmp/" + std::string(name) + "-" + std::to_string(::geteuid());
  if (::mkdir(base.c_str(), 0700) != 0 && errno != EEXIST) return {};
  return OwnFolder(base) ? base : std::string();
}

}  // namespace qv::files
