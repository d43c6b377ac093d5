#include "platform/shared_memory.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "fd_io.h"
#include "platform/files.h"

namespace qv::dev {

namespace {

constexpr char kMagic[8] = "qvshm1";
constexpr size_t kBootIdSize = 36;  // 8-4-4-4-12 hexadecimal digits
constexpr size_t kMaxSize = 1u << 20;

struct Header {
  char magic[sizeof kMagic];
  char boot[kBootIdSize];
};
static_assert(sizeof(Header) <= SharedMemory::kHeaderSize, "the header fits its room");

// The id the kernel gave this boot; false when it cannot be read.
bool BootId(char (&out)[kBootIdSize]) {
  const std::string text = detail::ReadFileText("/proc/sys/kernel/random/boot_id");
  if (text.size() < kBootIdSize) return false;
  std::memcpy(out, text.data(), kBootIdSize);
  return true;
}

bool WriteAll(int fd, const void* data, size_t size, off_t at) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::pwrite(fd, p, size, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    at += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Makes the file hold total bytes of this boot, under a lock on the file so
// that two first openers never clear each other's start. A file of an earlier
// boot, or one never made whole, is cleared in place: written over with zeros,
// never shortened, so no mapping anywhere loses its pages.
bool Prepare(int fd, const char (&boot)[kBootIdSize], size_t total) {
  while (::flock(fd, LOCK_EX) != 0)
    if (errno != EINTR) return false;
  bool ok = false;
  struct stat st {};
  Header h{};
  if (::fstat(fd, &st) == 0 && static_cast<uint64_t>(st.st_size) <= kMaxSize + SharedMemory::kHeaderSize) {
    const size_t size = static_cast<size_t>(st.st_size);
    const bool current = size >= SharedMemory::kHeaderSize && ::pread(fd, &h, sizeof h, 0) == sizeof h &&
                         std::memcmp(h.magic, kMagic, sizeof kMagic) == 0 &&
                         std::memcmp(h.boot, boot, kBootIdSize) == 0;
    if (current) {
      ok = size >= total || ::ftruncate(fd, static_cast<off_t>(total)) == 0;
    } else {
      // The header last: until it is whole, the next opener clears again.
      const std::vector<char> zeros(size > total ? size : total, 0);
      std::memcpy(h.magic, kMagic, sizeof kMagic);
      std::memcpy(h.boot, boot, kBootIdSize);
      ok = WriteAll(fd, zeros.data(), zeros.size(), 0) && WriteAll(fd, &h, sizeof h, 0);
    }
  }
  ::flock(fd, LOCK_UN);
  return ok;
}

std::string FileOf(const std::string& name, const std::string& dir) {
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") return {};
  const std::string d = dir.empty() ? qv::fs::UserPrivateFolder() : dir;
  if (!qv::fs::ClosedDirectory(d)) return {};
  return d + "/" + name + ".state";
}

}  // namespace

SharedMemory::SharedMemory(const std::string& name, size_t size, const std::string& dir) {
  char boot[kBootIdSize];
  if (size == 0 || size > kMaxSize || !BootId(boot)) return;
  const std::string path = FileOf(name, dir);
  if (path.empty()) return;
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK, 0600);
  if (fd < 0) return;
  // Someone else's file, one others may use, or one with another name is not
  // ours to trust.
  const size_t total = kHeaderSize + size;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0 ||
      st.st_nlink != 1 || !Prepare(fd, boot, total)) {
    ::close(fd);
    return;
  }
  void* p = ::mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ::close(fd);
  if (p == MAP_FAILED) return;
  map_ = p;
  size_ = size;
}

SharedMemory::~SharedMemory() {
  if (map_) ::munmap(map_, kHeaderSize + size_);
}

void SharedMemory::Remove(const std::string& name, const std::string& dir) {
  const std::string path = FileOf(name, dir);
  if (!path.empty()) ::unlink(path.c_str());
}

bool ProcessAlive(int pid) {
  if (pid <= 0) return false;
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

}  // namespace qv::dev
