#pragma once
// What every process that opens one device shares, whoever runs it: the
// device's exclusive use, taken as a lock on the device node itself (so only
// those who can open the device can take it, and no one can make it first),
// and a mark of the state the device keeps between calls, which outlives
// whoever set it and which only those who may use the device can move. Locks
// are released by give, by closing the device, or by the holder's death:
// they live on a description of the share's own, which a child of fork does
// not keep.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/api.h"

namespace qv::dev {

enum class TakeResult { Taken, TimedOut, Failed };

// Equal marks of one device: no one marked it in between.
struct DeviceMark {
  uint64_t a = 0, b = 0;
  bool operator==(const DeviceMark&) const = default;
};

class QV_PLATFORM_API DeviceShare {
 public:
  virtual ~DeviceShare();
  // Waits for the device in the order the waiters came (ClaimInTurn),
  // without limit when timeoutMs < 0. One holder per share; not recursive.
  virtual TakeResult take(int timeoutMs) = 0;
  virtual void give() = 0;
  // True while this share holds the device (never in a child of fork, whose
  // share takes the device for itself).
  virtual bool held() const = 0;
  // State the device keeps between calls and that any of its users may
  // replace (such as the digest a key is computing) is marked: mark(), made
  // while holding the device and before what replaces that state is sent,
  // gives a mark that no earlier mark equals, and lastMark() answers it until
  // anyone, of any process or user, marks again, whether or not the marker
  // still runs. False from mark: the caller may not change the device's
  // state now, and nothing that replaces it may be sent. False from
  // lastMark: it cannot be read.
  virtual bool mark(DeviceMark* out) = 0;
  virtual bool lastMark(DeviceMark* out) = 0;
};

// A device node opened by the caller as fd (not owned; read and write; the
// share opens it again through /proc for its locks, and fails without). Its
// mark is the node's modification time: only a user who may write the node
// now (its owner, root, its group or a user or group of its access list, as
// the kernel decides) can set it, to the current time; nothing of it lives
// outside the node, so no one without the device can make or change it.
QV_PLATFORM_API std::unique_ptr<DeviceShare> ShareDeviceNode(const std::string& node, int fd);
// A simulator's stand-in for a device node: a regular file (not a link) of
// root, the caller or the owner of its folder, which carries both the lock
// and the mark.
QV_PLATFORM_API std::unique_ptr<DeviceShare> ShareStandIn(const std::string& file);

}  // namespace qv::dev
