#pragma once
// Small helpers for descriptor I/O with deadlines (platform-internal).
#include <poll.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/device.h"

namespace qv::dev::detail {

// Waits for events on fd until the deadline: 1 ready, 0 time-out, -1 error.
int WaitFd(int fd, short events, int64_t deadlineMs);

inline std::vector<uint8_t> ReadFileBytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return {};
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

inline std::string ReadFileText(const std::string& path) {
  auto b = ReadFileBytes(path);
  std::string s(b.begin(), b.end());
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// The device node of a path "<marker>...#<node>" when the node is prefix
// followed by a number (so a caller's path never names another file); else empty.
std::string DeviceNode(const std::string& path, const char* marker, const std::string& prefix);
// Opens a character device node; -1 when it is anything else.
int OpenCharDevice(const std::string& node, int flags);

// Names in a directory, sorted the way humans number them (sg2 before sg10).
// *unreadable (when given) tells a directory that exists but could not be
// read from one that is missing or empty.
std::vector<std::string> ListDir(const std::string& dir, const std::string& prefix, bool* unreadable = nullptr);

}  // namespace qv::dev::detail
