#pragma once
// What every process that opens one device shares, whoever runs it: the
// device's exclusive use, taken as a lock on the device node itself (so only
// those who can open the device can take it, and no one can make it first),
// and a small record that outlives its writers, kept where only those who
// can use the device may write. Locks are released by give, by closing the
// device, or by the holder's death: they live on a description of the
// share's own, which a child of fork does not keep.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/api.h"

namespace qv::dev {

enum class TakeResult { Taken, TimedOut, Failed };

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
  // The record shared by every user of the device, read and written whole
  // while the device is taken; a record never written reads as zeros. False
  // when it cannot be had safely.
  virtual bool readRecord(uint8_t* out, size_t n) = 0;
  virtual bool writeRecord(const uint8_t* in, size_t n) = 0;
};

// A device node opened by the caller as fd (not owned; read and write; the
// share opens it again through /proc for its locks, and fails without). The
// record lives in recordDir as "qv-device.<node>": a file that only users
// who can open the node could have made (its owner: root, the node's owner,
// the caller, or a member of the node's group when that group may use it)
// and that no one else may write; another one is refused, never trusted.
QV_PLATFORM_API std::unique_ptr<DeviceShare> ShareDeviceNode(const std::string& node, int fd,
                                                             const std::string& recordDir = "/dev/shm");
// A simulator's stand-in for a device node: a regular file (not a link) of
// root, the caller or the owner of its folder, which carries both the lock
// and the record.
QV_PLATFORM_API std::unique_ptr<DeviceShare> ShareStandIn(const std::string& file);

}  // namespace qv::dev
