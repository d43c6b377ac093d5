#pragma once
// TCP sockets for the service: poll instead of select, no SIGPIPE, time-outs
// on every wait.
#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/types.h>

#include "platform/api.h"

namespace qv::net {

// Listening IPv4 socket bound to addr:port with the given buffer sizes and
// backlog; -1 on failure (errno kept). Port 0 picks a free port.
QV_PLATFORM_API int ListenTcp(const char* addr, uint16_t port, int bufferBytes, int backlog);
// Sets SO_RCVBUF and SO_SNDBUF; 1, or -1 when either cannot be set.
QV_PLATFORM_API int SetSocketBuffers(int fd, int bytes);
QV_PLATFORM_API uint16_t LocalPort(int fd);
// 1 readable, 0 time-out, -1 error. EINTR waits again for the time left.
QV_PLATFORM_API int WaitReadable(int fd, int timeoutMs);
// Accepts one client; -1 on failure (errno kept). The socket is close-on-exec.
QV_PLATFORM_API int Accept(int listenFd);
// One receive of at most n bytes, waiting at most timeoutMs for data.
// Bytes received; 0 peer closed; -1 error; -2 time-out.
QV_PLATFORM_API ssize_t RecvSome(int fd, void* buf, size_t n, int timeoutMs);
// One receive of at most n bytes of what has already come (never blocks).
// Bytes received; 0 peer closed; -1 error; -2 nothing there.
QV_PLATFORM_API ssize_t RecvNow(int fd, void* buf, size_t n);
// Sends all n bytes (never raises SIGPIPE); false when the peer is gone or
// nothing could be sent within timeoutMs.
QV_PLATFORM_API bool SendAll(int fd, const void* buf, size_t n, int timeoutMs);
QV_PLATFORM_API void ShutdownWrite(int fd);
// Ends both directions; a thread waiting on the socket wakes up at once.
QV_PLATFORM_API void ShutdownBoth(int fd);
// Whether received bytes wait to be read (never blocks).
QV_PLATFORM_API bool HasPendingBytes(int fd);
// Copies up to n received bytes without consuming them (never blocks): the
// count, 0 peer closed, -1 nothing received yet, -2 error.
QV_PLATFORM_API ssize_t Peek(int fd, void* buf, size_t n);
// Whether the peer will send nothing more (it closed or shut down its
// side, or the connection failed), whatever is still unread (never blocks).
QV_PLATFORM_API bool PeerDoneSending(int fd);
// Waits up to timeoutMs until one of count sockets is readable, closed or
// failed; ready[i] is set to 1 for each such socket. The count of them, 0 on
// time-out, -1 on error.
QV_PLATFORM_API int WaitAnyReadable(const int* fds, uint8_t* ready, size_t count, int timeoutMs);
QV_PLATFORM_API void Close(int fd);
// Client side, for tools and tests: connects to addr:port; -1 on failure.
QV_PLATFORM_API int ConnectTcp(const char* addr, uint16_t port, int timeoutMs);

}  // namespace qv::net
