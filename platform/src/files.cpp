#include "platform/files.h"

#include <algorithm>
#include <cerrno>
#include <dlfcn.h>
#include <fcntl.h>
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
