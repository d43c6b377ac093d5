#include "hid_server.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace sim {

int SocketPacketServer::addClient() {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) return -1;
  fds_.push_back(sv[0]);
  return sv[1];
}

void SocketPacketServer::start() {
  if (::pipe(wake_) != 0) return;
  thread_ = std::thread([this] { run(); });
}

void SocketPacketServer::stop() {
  if (thread_.joinable()) {
    char c = 0;
    (void)!::write(wake_[1], &c, 1);
    thread_.join();
  }
  for (int fd : fds_) ::close(fd);
  fds_.clear();
  for (int& fd : wake_) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

void SocketPacketServer::run() {
  std::vector<pollfd> p;
  p.push_back({wake_[0], POLLIN, 0});
  for (int fd : fds_) p.push_back({fd, POLLIN, 0});
  uint8_t buf[8192];
  for (;;) {
    if (::poll(p.data(), p.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[0].revents) return;
    for (size_t i = 1; i < p.size(); ++i) {
      if (!p[i].revents) continue;
      ssize_t n = ::recv(p[i].fd, buf, sizeof buf, 0);
      if (n <= 0) {
        p[i].fd = -p[i].fd - 1;  // client gone: poll ignores negative descriptors
        continue;
      }
      for (auto& r : handle_(static_cast<int>(1000 + i), buf, static_cast<size_t>(n)))
        ::send(p[i].fd, r.data(), r.size(), MSG_NOSIGNAL);
    }
  }
}

std::unique_ptr<qv::dev::HidDevice> SocketHidBackend::open(const std::string& path) {
  if (path != "hid#sock/0") return nullptr;
  int fd = ::dup(fd_);
  if (fd < 0) return nullptr;
  return qv::dev::WrapHidFd(fd, qv::dev::ReportLengths{length_, length_, length_});
}

}  // namespace sim
