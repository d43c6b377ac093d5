#pragma once
// Unix stream sockets between processes of one user: the socket file is
// mode 0600 in a directory only that user can write, and both ends check
// the other's uid.
#include <cstddef>
#include <string>
#include <sys/types.h>

#include "platform/api.h"

namespace qv::net {

// /run/user/<uid> when it is this user's own and closed to others; else empty.
QV_PLATFORM_API std::string UserRuntimeDir();
// Listens at path (mode 0600); an old socket file there is replaced, any
// other file is left alone. -1 on failure.
QV_PLATFORM_API int ListenLocal(const std::string& path, int backlog);
// Connects to path, waiting up to timeoutMs while the listener's queue is
// full. The fd; -1 nobody listens there; -2 the listener is another user.
QV_PLATFORM_API int ConnectLocal(const std::string& path, int timeoutMs);
// Whether the connected peer runs as this process's user.
QV_PLATFORM_API bool PeerIsOwnUser(int fd);
// Reads exactly n bytes within timeoutMs; false on end, error or time-out.
QV_PLATFORM_API bool RecvAll(int fd, void* buf, size_t n, int timeoutMs);

}  // namespace qv::net
