/*
 * Descriptor helpers for the device backends: finding numbered nodes, checking and opening them,
 * and waiting on them against a deadline. Deadlines are points on the SteadyMs clock, not
 * durations, so a caller can pass the same one through several waits.
 */
#include "fd_io.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

namespace qv::dev::detail {

int WaitFd(int fd, short events, int64_t deadlineMs) {
  for (;;) {
    int64_t left = deadlineMs - SteadyMs();
    // A deadline already past still polls once without blocking, so input that is ready counts as
    // 1, not as a time-out.
    if (left < 0) left = 0;
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left, 1 << 30)));
    // poll also reports hang-ups and errors nobody asked for; when they come without a requested
    // event the answer is -1.
    if (r > 0) return (p.revents & events) ? 1 : -1;
    if (r == 0) {
      // The wait is capped at 1 << 30 ms to fit poll's int, so a 0 may come before the deadline.
      if (SteadyMs() >= deadlineMs) return 0;
      continue;
    }
    if (errno != EINTR) return -1;
  }
}

std::string DeviceNode(const std::string& path, const char* marker, const std::string& prefix) {
  auto hash = path.rfind('#');
  if (path.rfind(marker, 0) != 0 || hash == std::string::npos) return {};
  std::string node = path.substr(hash + 1);
  if (node.size() <= prefix.size() || node.compare(0, prefix.size(), prefix) != 0 ||
      node.find_first_not_of("0123456789", prefix.size()) != std::string::npos)
    return {};
  return node;
}

int OpenCharDevice(const std::string& node, int flags) {
  int fd = ::open(node.c_str(), flags | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::vector<std::string> ListDir(const std::string& dir, const std::string& prefix, bool* unreadable) {
  std::vector<std::string> out;
  if (unreadable) *unreadable = false;
  DIR* d = ::opendir(dir.c_str());
  if (!d) {
    if (unreadable) *unreadable = errno != ENOENT;
    return out;
  }
  for (;;) {
    // readdir answers null both at the end and on an error; only errno, cleared beforehand, tells
    // them apart.
    errno = 0;
    const dirent* e = ::readdir(d);
    if (!e) {
      if (unreadable && errno != 0) *unreadable = true;
      break;
    }
    std::string n = e->d_name;
    if (n.size() > prefix.size() && n.compare(0, prefix.size(), prefix) == 0 &&
        n.find_first_not_of("0123456789", prefix.size()) == std::string::npos)
      out.push_back(n);
  }
  ::closedir(d);
  std::sort(out.begin(), out.end(), [&](const std::string& a, const std::string& b) {
    return std::strtol(a.c_str() + prefix.size(), nullptr, 10) < std::strtol(b.c_str() + prefix.size(), nullptr, 10);
  });
  return out;
}

}  // namespace qv::dev::detail
