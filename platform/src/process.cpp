/*
 * Process-wide helpers for the executable's folder, the allocator and signals.
 * BlockTerminationSignals belongs before other threads start, since they inherit the mask, and
 * WaitTerminationSignal then collects the blocked signals.
 */
#include "platform/process.h"

#include <climits>
#include <csignal>
#include <malloc.h>
#include <unistd.h>

namespace qv::proc {

std::string ExecutableDirectory() {
  char path[PATH_MAX + 1];
  ssize_t n = ::readlink("/proc/self/exe", path, PATH_MAX);
  if (n <= 0) return {};
  // readlink writes no closing NUL, so the length comes from n.
  std::string s(path, static_cast<size_t>(n));
  auto slash = s.rfind('/');
  if (slash == std::string::npos) return {};
  // "/app" gives "/", while "/opt/x/app" gives "/opt/x".
  return slash == 0 ? std::string("/") : s.substr(0, slash);
}

void IgnoreSigpipe() { ::signal(SIGPIPE, SIG_IGN); }

void ReleaseFreeMemory() { ::malloc_trim(0); }

bool MapLargeBlocksAlone(size_t bytes) {
  return bytes <= INT_MAX && ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(bytes)) == 1;
}

namespace {
sigset_t TerminationSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}
}  // namespace

void BlockTerminationSignals() {
  sigset_t set = TerminationSet();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int WaitTerminationSignal() {
  sigset_t set = TerminationSet();
  int sig = 0;
  while (::sigwait(&set, &sig) != 0) {
  }
  return sig;
}

}  // namespace qv::proc
