// Device shares: open-file-description byte-range locks on the device node
// (one byte for the device itself, taken in turn through the ticket queue, so
// a holder that gives the device and asks again lines up behind those already
// waiting), and a record file checked before it is trusted.
#include "platform/device_share.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <cstring>
#include <vector>

#include "fork_private.h"
#include "platform/device.h"
#include "platform/turn_queue.h"

namespace qv::dev {

DeviceShare::~DeviceShare() = default;

namespace {

constexpr off_t kDevice = 1;
constexpr off_t kStandInRecord = 64;  // the stand-in's record, past its lock byte
// The tickets stay clear of the device byte and of the record behind it.
static_assert(kStandInRecord > kDevice && kFirstTicket > kStandInRecord + 1024);

bool InGroup(uid_t uid, gid_t gid) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd pw{}, *found = nullptr;
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || !found) return false;
  if (pw.pw_gid == gid) return true;
  int n = 64;
  std::vector<gid_t> groups(static_cast<size_t>(n));
  if (::getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &n) < 0) {
    groups.resize(static_cast<size_t>(n));
    if (::getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &n) < 0) return false;
  }
  return std::find(groups.begin(), groups.begin() + n, gid) != groups.begin() + n;
}

bool GroupUses(const struct stat& node) { return (node.st_mode & 060) == 060; }
bool OthersUse(const struct stat& node) { return (node.st_mode & 006) == 006; }

// A record file is trusted when only users who can open the node could have
// made it and only they may write it.
bool TrustedRecord(const struct stat& rec, const struct stat& node) {
  if (!S_ISREG(rec.st_mode) || rec.st_nlink != 1) return false;
  if ((rec.st_mode & 002) && !OthersUse(node)) return false;
  if ((rec.st_mode & 020) && !OthersUse(node) && !(rec.st_gid == node.st_gid && GroupUses(node))) return false;
  uid_t o = rec.st_uid;
  return o == 0 || o == ::geteuid() || o == node.st_uid || OthersUse(node) ||
         (GroupUses(node) && InGroup(o, node.st_gid));
}

class LockedFile : public DeviceShare {
 public:
  ~LockedFile() override {
    std::lock_guard<std::mutex> g(detail::ForkPrivateMutex());
    if (ownFd_ >= 0 && generation_ == detail::ForkGeneration()) detail::CloseForkPrivate(ownFd_);
  }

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

  bool held() const override { return held_ && generation_ == detail::ForkGeneration(); }

 protected:
  // The description whose locks are this share's: one of this process's own
  // (never the caller's descriptor), which a child of fork closes at once, so
  // the holder's death frees the device whatever its children do; a child
  // opens another for itself. -1 when none can be had.
  int lockFd() {
    std::lock_guard<std::mutex> g(detail::ForkPrivateMutex());
    if (generation_ != detail::ForkGeneration()) {  // the parent's, closed by fork
      ownFd_ = -1;
      held_ = false;
      generation_ = detail::ForkGeneration();
    }
    if (ownFd_ < 0) ownFd_ = openOwn();
    return ownFd_;
  }
  // A new description through detail::OpenForkPrivate; called with its mutex held.
  virtual int openOwn() = 0;

  int givenFd_ = -1;  // not owned

 private:
  int ownFd_ = -1;
  uint64_t generation_ = detail::ForkGeneration();  // the fork generation ownFd_ belongs to
  bool held_ = false;
  int64_t ticket_ = 0;  // the holder's place in line
};

class NodeShare final : public LockedFile {
 public:
  NodeShare(std::string node, int fd, std::string recordDir) : node_(std::move(node)), dir_(std::move(recordDir)) {
    givenFd_ = fd;
  }
  ~NodeShare() override {
    if (record_ >= 0) ::close(record_);
  }

  bool readRecord(uint8_t* out, size_t n) override {
    int fd = recordFd();
    if (fd < 0) return false;
    ssize_t got = ::pread(fd, out, n, 0);
    if (got < 0) return false;
    std::memset(out + got, 0, n - static_cast<size_t>(got));
    return true;
  }

  bool writeRecord(const uint8_t* in, size_t n) override {
    int fd = recordFd();
    return fd >= 0 && ::pwrite(fd, in, n, 0) == static_cast<ssize_t>(n);
  }

 private:
  // The node the caller opened, whatever its name leads to now.
  int openOwn() override { return detail::ReopenForkPrivate(givenFd_, O_RDWR | O_NONBLOCK | O_NOCTTY); }

  // Opened once and checked each time it is opened: a record that someone
  // without the device made first is refused, not used.
  int recordFd() {
    if (record_ >= 0) return record_;
    struct stat node {};
    if (::fstat(lockFd(), &node) != 0) return -1;
    char name[96];
    if (S_ISCHR(node.st_mode))
      std::snprintf(name, sizeof name, "/qv-device.%u.%u", major(node.st_rdev), minor(node.st_rdev));
    else
      std::snprintf(name, sizeof name, "/qv-device.%lu.%lu", static_cast<unsigned long>(node.st_dev),
                    static_cast<unsigned long>(node.st_ino));
    const std::string path = dir_ + name;
    // An existing file first: a sticky folder refuses O_CREAT on another's file.
    int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
      fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd >= 0) {
        // The node's users may write it, and no one else.
        mode_t mode = 0600;
        if (GroupUses(node) && ::fchown(fd, static_cast<uid_t>(-1), node.st_gid) == 0) mode |= 060;
        if (OthersUse(node)) mode |= 006;
        if (::fchmod(fd, mode) != 0) {
          ::close(fd);
          return -1;
        }
      } else if (errno == EEXIST) {
        fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
      }
    }
    if (fd < 0) return -1;
    struct stat rec {};
    if (::fstat(fd, &rec) != 0 || !TrustedRecord(rec, node)) {
      ::close(fd);
      return -1;
    }
    return record_ = fd;
  }

  std::string node_, dir_;
  int record_ = -1;
};

class StandInShare final : public LockedFile {
 public:
  explicit StandInShare(std::string file) : file_(std::move(file)) { usable_ = lockFd() >= 0; }
  bool usable() const { return usable_; }

  bool readRecord(uint8_t* out, size_t n) override {
    int fd = lockFd();
    ssize_t got = fd < 0 ? -1 : ::pread(fd, out, n, kStandInRecord);
    if (got < 0) return false;
    std::memset(out + got, 0, n - static_cast<size_t>(got));
    return true;
  }
  bool writeRecord(const uint8_t* in, size_t n) override {
    int fd = lockFd();
    return fd >= 0 && ::pwrite(fd, in, n, kStandInRecord) == static_cast<ssize_t>(n);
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

std::unique_ptr<DeviceShare> ShareDeviceNode(const std::string& node, int fd, const std::string& recordDir) {
  if (fd < 0 || node.empty()) return nullptr;
  return std::make_unique<NodeShare>(node, fd, recordDir);
}

std::unique_ptr<DeviceShare> ShareStandIn(const std::string& file) {
  auto s = std::make_unique<StandInShare>(file);
  if (!s->usable()) return nullptr;
  return s;
}

}  // namespace qv::dev
