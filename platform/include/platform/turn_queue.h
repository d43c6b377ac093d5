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

// Claims through take (one attempt at the exclusive claim, such as a
// non-blocking flock on fd) in turn, waiting up to waitMs (without limit when
// negative). fd is the device node itself (or what stands for it), open for
// writing: the queue lives in the kernel as byte-range locks of its open file
// description, one byte a waiter, so only those who may open the node can
// queue, and a waiter that dies leaves the queue at once. A waiter takes the
// byte above every one held when it comes and attempts the claim only while
// no lower byte is held; the holder keeps its byte until fd closes (or
// EndTurn, given the byte through ticket), so a holder that comes back queues
// behind those who waited. The bytes below kFirstTicket are left to the
// device's own locks.
constexpr int64_t kFirstTicket = 4096;
QV_PLATFORM_API Claim ClaimInTurn(int fd, int waitMs, const std::function<bool()>& take,
                                  int64_t* ticket = nullptr);
// ClaimInTurn whose claim is the lock of byte at (below kFirstTicket) of fd
// itself, the ticket kept through ticket; an error taking that byte gives the
// turn back and answers kFailed.
QV_PLATFORM_API Claim ClaimByteInTurn(int fd, int64_t at, int waitMs, int64_t* ticket);
// Gives back the ticket of a claim before fd closes; the claim itself (what
// take took) is the caller's to let go first.
QV_PLATFORM_API void EndTurn(int fd, int64_t ticket);

// One byte of fd's open file description locked (or unlocked) without
// waiting; false with errno set when it cannot be.
QV_PLATFORM_API bool LockByte(int fd, int64_t at, bool lock);

}  // namespace qv::dev
