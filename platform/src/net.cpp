/*
 * Thin wrappers over IPv4 TCP and general socket calls. Waiting goes through poll, with
 * interrupted calls repeated and the time left worked out again from a steady-clock deadline.
 * Results are small integer codes whose meaning differs between functions, so check each one
 * before changing a caller.
 */
#include "platform/net.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace qv::net {
namespace {

using Clock = std::chrono::steady_clock;

// Stops at 0 because poll takes a negative timeout as no limit.
int MsLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// Gives 1 when ready, 0 on timeout and -1 on error; a negative timeout waits without limit. Hangup
// and error events count as ready too, so the caller's next socket call reports them.
int PollFor(int fd, short events, int timeoutMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
  for (;;) {
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, timeoutMs < 0 ? -1 : MsLeft(deadline));
    if (r > 0) return 1;
    if (r == 0) return 0;
    if (errno != EINTR) return -1;
  }
}

}  // namespace

// On -1 the receive size may already have been changed.
int SetSocketBuffers(int fd, int bytes) {
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) != 0) return -1;
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes) != 0) return -1;
  return 1;
}

int ListenTcp(const char* addr, uint16_t port, int bufferBytes, int backlog) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Lets a restarted service bind while old connections sit in TIME_WAIT; on
  // Linux it does not let a second listener share the port.
  int one = 1;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  // The order counts: SO_REUSEADDR acts at bind, and accepted connections inherit buffer sizes set
  // before listen.
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      (bufferBytes > 0 && SetSocketBuffers(fd, bufferBytes) != 1) ||
      ::inet_pton(AF_INET, addr, &sa.sin_addr) != 1 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::listen(fd, backlog) != 0) {
    // close may overwrite errno, so the first failure's value is kept for the caller.
    int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

// Tells which port the kernel chose when the socket was bound to port 0; 0 here means failure.
uint16_t LocalPort(int fd) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return 0;
  return ntohs(sa.sin_port);
}

int WaitReadable(int fd, int timeoutMs) { return PollFor(fd, POLLIN, timeoutMs); }

int Accept(int listenFd) {
  for (;;) {
    int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

// Gives the byte count, 0 when the peer has ended its stream, -1 on error and -2 on timeout.
ssize_t RecvSome(int fd, void* buf, size_t n, int timeoutMs) {
  int w = PollFor(fd, POLLIN, timeoutMs);
  if (w == 0) return -2;
  if (w < 0) return -1;
  for (;;) {
    ssize_t r = ::recv(fd, buf, n, 0);
    if (r >= 0) return r;
    if (errno != EINTR) return -1;
  }
}

ssize_t RecvNow(int fd, void* buf, size_t n) {
  for (;;) {
    ssize_t r = ::recv(fd, buf, n, MSG_DONTWAIT);
    if (r >= 0) return r;
    if (errno == EINTR) continue;
    return (errno == EAGAIN || errno == EWOULDBLOCK) ? -2 : -1;
  }
}

// Sends first and looks at the deadline only when the socket buffer is full, so a timeout of 0
// still sends what fits. On false, part of the data may already have gone out.
bool SendAll(int fd, const void* buf, size_t n, int timeoutMs) {
  const auto* p = static_cast<const char*>(buf);
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (n > 0) {
    // MSG_NOSIGNAL turns a broken connection into an error return instead of SIGPIPE.
    ssize_t r = ::send(fd, p, n, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (r > 0) {
      p += r;
      n -= static_cast<size_t>(r);
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      int left = MsLeft(deadline);
      if (left == 0 || PollFor(fd, POLLOUT, left) != 1) return false;
      continue;
    }
    return false;
  }
  return true;
}

void ShutdownWrite(int fd) { ::shutdown(fd, SHUT_WR); }

void ShutdownBoth(int fd) { ::shutdown(fd, SHUT_RDWR); }

// False for an ended stream as well as for an empty one.
bool HasPendingBytes(int fd) {
  char c;
  return ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

// The codes are the reverse of RecvNow's: -1 means nothing is waiting, -2 an error.
ssize_t Peek(int fd, void* buf, size_t n) {
  for (;;) {
    ssize_t r = ::recv(fd, buf, n, MSG_PEEK | MSG_DONTWAIT);
    if (r >= 0) return r;
    if (errno == EINTR) continue;
    return (errno == EAGAIN || errno == EWOULDBLOCK) ? -1 : -2;
  }
}

// Reads nothing, so it can be true while bytes from the peer are still queued.
bool PeerDoneSending(int fd) {
  pollfd p{fd, POLLRDHUP, 0};
  int r;
  do r = ::poll(&p, 1, 0);
  while (r < 0 && errno == EINTR);
  return r > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// Unlike in PollFor, a negative timeout counts as 0 here. On timeout or error every ready entry is
// cleared.
int WaitAnyReadable(const int* fds, uint8_t* ready, size_t count, int timeoutMs) {
  std::vector<pollfd> p(count);
  for (size_t i = 0; i < count; ++i) p[i] = {fds[i], POLLIN, 0};
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
  int r;
  while ((r = ::poll(p.data(), p.size(), MsLeft(deadline))) < 0 && errno == EINTR) {
  }
  for (size_t i = 0; i < count; ++i) ready[i] = r > 0 && p[i].revents != 0;
  return r;
}

void Close(int fd) {
  if (fd >= 0) ::close(fd);
}

int ConnectTcp(const char* addr, uint16_t port, int timeoutMs) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  if (::inet_pton(AF_INET, addr, &sa.sin_addr) != 1) {
    ::close(fd);
    return -1;
  }
  int r = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  if (r != 0 && errno == EINPROGRESS) {
    int err = 0;
    socklen_t len = sizeof err;
    // Writable only means the attempt has ended; SO_ERROR tells whether it succeeded.
    if (PollFor(fd, POLLOUT, timeoutMs) == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0)
      r = 0;
  }
  if (r != 0) {
    ::close(fd);
    return -1;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

}  // namespace qv::net
