#pragma once
// Devices shared in turn: an exclusive claim that those who wait for it get
// in the order they came, across threads and processes, whoever they are.
#include <cstdint>
#include <functional>

#include "platform/api.h"

namespace qv::dev {

enum class Claim {
  kTaken,   // claimed for this handle alone until it closes
  kHeld,    // another still held it at the end of the wait
  kFailed,  // the order could not be kept; nothing is claimed
};

// One attempt at the exclusive claim (such as an flock on fd). With wait
// false it must not block; with wait true it blocks in the kernel until the
// claim is free, and a signal may end that wait early. True when taken;
// false with errno EAGAIN, EWOULDBLOCK or EACCES while another holds it (a
// claim that cannot be waited for answers so also when asked to wait), EINTR
// when a signal ended the wait, anything else for an error.
using TakeClaim = std::function<bool(bool wait)>;

// Claims through take in turn, waiting up to waitMs (without limit when
// negative). fd is the device node itself (or what stands for it), open for
// writing: the queue lives in the kernel as byte-range locks of its open file
// description, one byte a waiter, so only those who may open the node can
// queue, and a waiter that dies leaves the queue at once. A waiter takes the
// byte above every one held when it comes and attempts the claim only once
// no lower byte is held; the holder keeps its byte until fd closes (or
// EndTurn, given the byte through ticket), so a holder that comes back queues
// behind those who waited. A waiter sleeps in the kernel, on the byte just
// ahead of its own and then on the claim, and is woken by their release
// (each release wakes only the one behind it); a timed wait is ended
// at its deadline by a signal (SIGURG, marked as this library's; another
// SIGURG goes to the handler that was in place before). The bytes below
// kFirstTicket are left to the device's own locks. The caller's threads must
// not share fd's description while they claim through it.
constexpr int64_t kFirstTicket = 4096;
QV_PLATFORM_API Claim ClaimInTurn(int fd, int waitMs, const TakeClaim& take, int64_t* ticket = nullptr);
// ClaimInTurn whose claim is the lock of byte at (below kFirstTicket) of fd
// itself, the ticket kept through ticket; an error taking that byte gives the
// turn back and answers kFailed.
QV_PLATFORM_API Claim ClaimByteInTurn(int fd, int64_t at, int waitMs, int64_t* ticket);
// Gives back the ticket of a claim before fd closes; the claim itself (what
// take took) is the caller's to let go first.
QV_PLATFORM_API void EndTurn(int fd, int64_t ticket);

// One byte of fd's open file description locked (or unlocked), waiting for
// it when wait is true (a TakeClaim); false with errno set when it cannot be.
QV_PLATFORM_API bool LockByte(int fd, int64_t at, bool lock, bool wait = false);
// An exclusive flock of fd, as a TakeClaim.
QV_PLATFORM_API bool TakeFlock(int fd, bool wait);

}  // namespace qv::dev
