#include "platform/shared_memory.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace qv::dev {

namespace {
std::string ObjectName(const std::string& name) { return "/" + name + "." + std::to_string(::getuid()); }
}  // namespace

SharedMemory::SharedMemory(const std::string& name, size_t size) {
  if (name.empty() || name.find('/') != std::string::npos || size == 0) return;
  const std::string object = ObjectName(name);
  int fd = ::shm_open(object.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  // Someone else's object, or one others may write, is not ours to trust.
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_uid != ::getuid() || (st.st_mode & 077) != 0 ||
      (static_cast<size_t>(st.st_size) < size && ::ftruncate(fd, static_cast<off_t>(size)) != 0)) {
    ::close(fd);
    return;
  }
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ::close(fd);
  if (p == MAP_FAILED) return;
  data_ = p;
  size_ = size;
}

SharedMemory::~SharedMemory() {
  if (data_) ::munmap(data_, size_);
}

void SharedMemory::Remove(const std::string& name) { ::shm_unlink(ObjectName(name).c_str()); }

bool ProcessAlive(int pid) {
  if (pid <= 0) return false;
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

}  // namespace qv::dev
