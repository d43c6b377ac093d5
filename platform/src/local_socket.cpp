/*
 * Stream sockets on file system paths, meant for processes of one user. ListenLocal clears away an
 * old socket file and makes a new one under a tight umask, and ConnectLocal hands out a descriptor
 * only after PeerIsOwnUser has matched the uid at the other end. RecvAll builds exact-length reads
 * on RecvSome.
 */
#include "platform/local_socket.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/device.h"
#include "platform/net.h"

namespace qv::net {

namespace {

bool AddressOf(const std::string& path, sockaddr_un& sa) {
  sa = {};
  sa.sun_family = AF_UNIX;
  // A path that fills sun_path is refused, so the zeroed array keeps its closing NUL.
  if (path.empty() || path.size() >= sizeof sa.sun_path) return false;
  std::memcpy(sa.sun_path, path.data(), path.size());
  return true;
}

}  // namespace

std::string UserRuntimeDir() {
  const std::string dir = "/run/user/" + std::to_string(::getuid());
  // lstat does not follow a symbolic link, so a link here is refused. Mode 0755 passes; 0775 fails
  // on the group write bit.
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 022) != 0)
    return {};
  return dir;
}

int ListenLocal(const std::string& path, int backlog) {
  sockaddr_un sa;
  if (!AddressOf(path, sa)) return -1;
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode) || st.st_uid != ::getuid()) return -1;
    ::unlink(path.c_str());
  }
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // The file is made with no access for others from the start.
  const mode_t old = ::umask(077);
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  ::umask(old);
  if (!bound || ::chmod(path.c_str(), 0600) != 0 || ::listen(fd, backlog) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool PeerIsOwnUser(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::getuid();
}

int ConnectLocal(const std::string& path, int timeoutMs) {
  sockaddr_un sa;
  if (!AddressOf(path, sa)) return -1;
  const int64_t start = qv::dev::SteadyMs();
  for (;;) {
    // Each attempt takes a fresh non-blocking socket, and the one returned stays non-blocking.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
      if (PeerIsOwnUser(fd)) return fd;
      ::close(fd);
      // Tells a listener of another user (-2) from no connection (-1).
      return -2;
    }
    const int e = errno;
    ::close(fd);
    // A full queue is the only state worth waiting for; no listener is final.
    if ((e != EAGAIN && e != EINTR) || qv::dev::SteadyMs() - start >= timeoutMs) return -1;
    qv::dev::SleepMs(10);
  }
}

bool RecvAll(int fd, void* buf, size_t n, int timeoutMs) {
  auto* p = static_cast<char*>(buf);
  const int64_t deadline = qv::dev::SteadyMs() + timeoutMs;
  while (n > 0) {
    // All pieces share one deadline: of 100 ms, a first piece after 70 leaves 30 for the rest.
    const int64_t left = deadline - qv::dev::SteadyMs();
    if (left <= 0) return false;
    const ssize_t r = RecvSome(fd, p, n, static_cast<int>(left));
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

}  // namespace qv::net
