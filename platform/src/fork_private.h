#pragma once
// Descriptions that belong to this process alone (platform-internal). Locks
// live on an open file description, and a child of fork shares the parent's:
// a copy left open in a child would keep the locks of a holder that died. So
// every description that locks is opened here, and a child of fork closes its
// copies before it runs on.
#include <cstdint>
#include <mutex>

namespace qv::dev::detail {

// Guards the list, and may guard what the callers keep beside their
// descriptions; fork waits for it, so a child never sees a half-made change.
std::mutex& ForkPrivateMutex();
// Opens path as a new description of this process's own (O_CLOEXEC added);
// -1 with errno set when it cannot. With ForkPrivateMutex() held.
int OpenForkPrivate(const char* path, int flags);
// A new description of what fd is open on, through /proc; -1 with errno set
// when there is none (a socket, or no /proc). With ForkPrivateMutex() held.
int ReopenForkPrivate(int fd, int flags);
// Closes one of them. With ForkPrivateMutex() held.
void CloseForkPrivate(int fd);
// How many forks this process came through: descriptions opened in an
// earlier generation are closed, and their numbers may name other files now.
uint64_t ForkGeneration();

}  // namespace qv::dev::detail
