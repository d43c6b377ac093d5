// Device shares: open-file-description byte-range locks on the device node
// (one byte for the device itself, taken in turn through the ticket queue, so
// a holder that gives the device and asks again lines up behind those already
// waiting), and a mark that only those who may write the node can move.
#include "platform/device_share.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <mutex>

#include "fork_private.h"
#include "platform/device.h"
#include "platform/turn_queue.h"

namespace qv::dev {

DeviceShare::~DeviceShare() = default;

namespace {

constexpr off_t kDevice = 1;
constexpr off_t kStandInRecord = 64;  // the stand-in's mark, past its lock byte
// The tickets stay clear of the device byte and of the mark behind it.
static_assert(kStandInRecord > kDevice && kFirstTicket > kStandInRecord + 1024);

class LockedFile : public DeviceShare {
 public:
  TakeResult take(int timeoutMs) override {
    int fd = lockFd();
    if (fd < 0) return TakeResult::Failed;
    Claim c = ClaimByteInTurn(fd, kDevice, timeoutMs, &ticket_);
    if (c != Claim::kTaken) return c == Claim::kHeld ? TakeResult::TimedOut : TakeResult::Failed;
    held_ = true;
    return TakeResult::Taken;
  }

  void give() override {
    if (!held()) return;
    int fd = lockFd();
    LockByte(fd, kDevice, false);
    EndTurn(fd, ticket_);
    held_ = false;
  }

  bool held() const override { return held_ && own_.current(); }

 protected:
  // The description whose locks are this share's: one of this process's own
  // (never the caller's descriptor), which a child of fork closes at once, so
  // the holder's death frees the device whatever its children do; a child
  // opens another for itself. -1 when none can be had.
  int lockFd() {
    std::lock_guard<std::mutex> g(detail::ForkPrivateMutex());
    if (!own_.current()) held_ = false;  // the parent's hold
    return own_.get([this] { return openOwn(); });
  }
  // A new description through detail::OpenForkPrivate; called with its mutex held.
  virtual int openOwn() = 0;

 private:
  detail::OwnDescription own_;
  bool held_ = false;
  int64_t ticket_ = 0;  // the holder's place in line
};

// The node's modification time, which only a user who may write the node
// can set (to the current time, by a touch the kernel checks against its
// owner, group, access list and root), carries the mark: it lives as long as
// the node, whoever set it, and nothing outside the node can stand in for it.
class NodeShare final : public LockedFile {
 public:
  explicit NodeShare(int fd) : nodeFd_(fd) {}

  bool mark(DeviceMark* out) override {
    DeviceMark before, after;
    if (!NodeTime(&before)) return false;
    // A touch within the tick of a coarse clock leaves the time as it was,
    // and with it a mark given before: touched again once the clock moved.
    timespec wait{};
    if (::clock_getres(CLOCK_REALTIME_COARSE, &wait) != 0 || (wait.tv_sec == 0 && wait.tv_nsec == 0))
      wait.tv_nsec = 1000000;
    for (int i = 0; i < kTouches; ++i) {
      if (::futimens(nodeFd_, nullptr) != 0 || !NodeTime(&after)) return false;
      if (!(after == before)) {
        *out = after;
        return true;
      }
      ::nanosleep(&wait, nullptr);
      if (wait.tv_sec == 0) wait.tv_nsec = std::min(wait.tv_nsec * 2, kLongestWaitNs);
    }
    return false;
  }

  bool lastMark(DeviceMark* out) override { return NodeTime(out); }

 private:
  // The waits double up to an eighth of a second and add up to more than
  // 2 s, the coarsest time stamps a file system keeps.
  static constexpr int kTouches = 24;
  static constexpr long kLongestWaitNs = 125000000;

  // The node the caller opened, whatever its name leads to now.
  int openOwn() override { return detail::ReopenForkPrivate(nodeFd_, O_RDWR | O_NONBLOCK | O_NOCTTY); }

  bool NodeTime(DeviceMark* out) const {
    struct stat st {};
    if (::fstat(nodeFd_, &st) != 0) return false;
    *out = {static_cast<uint64_t>(st.st_mtim.tv_sec), static_cast<uint64_t>(st.st_mtim.tv_nsec)};
    return true;
  }

  int nodeFd_;  // the device's own descriptor, not owned
};

class StandInShare final : public LockedFile {
 public:
  explicit StandInShare(std::string file) : file_(std::move(file)) { usable_ = lockFd() >= 0; }
  bool usable() const { return usable_; }

  // A new random value in the file: no earlier mark equals it but by chance.
  bool mark(DeviceMark* out) override {
    uint64_t value = 0;
    while (value == 0)
      if (!SecureRandom(reinterpret_cast<uint8_t*>(&value), sizeof value)) return false;
    int fd = lockFd();
    if (fd < 0 || ::pwrite(fd, &value, sizeof value, kStandInRecord) != static_cast<ssize_t>(sizeof value)) return false;
    *out = {value, 0};
    return true;
  }
  // A file never marked reads as zeros.
  bool lastMark(DeviceMark* out) override {
    uint64_t value = 0;
    int fd = lockFd();
    if (fd < 0 || ::pread(fd, &value, sizeof value, kStandInRecord) < 0) return false;
    *out = {value, 0};
    return true;
  }

 private:
  int openOwn() override {
    int fd = detail::OpenForkPrivate(file_.c_str(), O_RDWR | O_NOFOLLOW);
    if (fd < 0) return -1;
    std::string folder = file_.substr(0, file_.find_last_of('/') + 1);
    struct stat st {}, dir {};
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 &&
              ::stat(folder.empty() ? "." : folder.c_str(), &dir) == 0 &&
              (st.st_uid == 0 || st.st_uid == ::geteuid() || st.st_uid == dir.st_uid);
    if (!ok) {
      detail::CloseForkPrivate(fd);
      return -1;
    }
    return fd;
  }

  std::string file_;
  bool usable_ = false;
};

}  // namespace

std::unique_ptr<DeviceShare> ShareDeviceNode(const std::string& node, int fd) {
  if (fd < 0 || node.empty()) return nullptr;
  return std::make_unique<NodeShare>(fd);
}

std::unique_ptr<DeviceShare> ShareStandIn(const std::string& file) {
  auto s = std::make_unique<StandInShare>(file);
  if (!s->usable()) return nullptr;
  return s;
}

}  // namespace qv::dev
