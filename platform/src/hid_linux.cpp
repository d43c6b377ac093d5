// HID on hidraw: devices found through sysfs, report lengths from the report
// descriptor, reports moved with poll/read/write or with the class requests
// (HIDIOCSOUTPUT, HIDIOCGINPUT); an exclusive claim is an flock on the node,
// waited for in turn, through a description of the claimant's own.
#include <fcntl.h>
#include <linux/hidraw.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <map>
#include <mutex>
#include <utility>

#include "fd_io.h"
#include "fork_private.h"
#include "platform/hid.h"

namespace qv::dev {

std::optional<ReportLengths> ParseReportDescriptor(const uint8_t* d, size_t n) {
  struct Globals {
    uint32_t size = 0, count = 0, id = 0;
  };
  Globals g;
  std::vector<Globals> stack;
  std::map<std::pair<int, uint32_t>, uint64_t> bits;  // (kind, report id) -> bits
  size_t i = 0;
  while (i < n) {
    uint8_t prefix = d[i];
    if (prefix == 0xFE) {  // long item: skipped whole
      if (i + 2 >= n) return std::nullopt;
      i += 3 + d[i + 1];
      continue;
    }
    static const size_t kSizes[4] = {0, 1, 2, 4};
    size_t sz = kSizes[prefix & 3];
    if (i + 1 + sz > n) return std::nullopt;
    uint32_t v = 0;
    for (size_t k = 0; k < sz; ++k) v |= static_cast<uint32_t>(d[i + 1 + k]) << (8 * k);
    int type = (prefix >> 2) & 3, tag = prefix >> 4;
    if (type == 1) {
      if (tag == 7) g.size = v;
      else if (tag == 9) g.count = v;
      else if (tag == 8) g.id = v;
      else if (tag == 10) stack.push_back(g);
      else if (tag == 11) {
        if (stack.empty()) return std::nullopt;
        g = stack.back();
        stack.pop_back();
      }
    } else if (type == 0 && (tag == 8 || tag == 9 || tag == 11)) {
      bits[{tag, g.id}] += static_cast<uint64_t>(g.size) * g.count;
    }
    i += 1 + sz;
  }
  if (bits.empty()) return std::nullopt;
  uint64_t longest[3] = {0, 0, 0};
  for (auto& [key, b] : bits) {
    int k = key.first == 8 ? 0 : key.first == 9 ? 1 : 2;
    longest[k] = std::max(longest[k], (b + 7) / 8 + 1);
  }
  for (uint64_t& l : longest)
    if (l > 0xFFFF) return std::nullopt;
  return ReportLengths{static_cast<uint16_t>(longest[0]), static_cast<uint16_t>(longest[1]),
                       static_cast<uint16_t>(longest[2])};
}

namespace {

// The kernel's largest HID report buffer.
constexpr size_t kMaxHidBuffer = 16384;

class HidFdDevice final : public HidDevice {
 public:
  HidFdDevice(int fd, std::optional<ReportLengths> lengths, std::unique_ptr<DeviceShare> share = nullptr)
      : fd_(fd), lengths_(lengths), share_(std::move(share)) {}
  ~HidFdDevice() override {
    share_.reset();  // it marks through fd
    ::close(fd_);  // the claim's own description is closed with claim_
  }

  DeviceShare* share() override { return share_.get(); }

  std::optional<ReportLengths> reportLengths() override { return lengths_; }

  IoResult write(const uint8_t* report, size_t n, int timeoutMs) override {
    int64_t deadline = SteadyMs() + std::max(timeoutMs, 0);
    for (;;) {
      int w = detail::WaitFd(fd_, POLLOUT, deadline);
      if (w == 0) return {IoStatus::Timeout, 0};
      if (w < 0) return {IoStatus::Error, 0};
      ssize_t r = ::write(fd_, report, n);
      if (r >= 0) return {IoStatus::Ok, static_cast<size_t>(r)};
      if (errno != EAGAIN && errno != EINTR) return {IoStatus::Error, 0};
    }
  }

  IoResult read(uint8_t* buf, size_t capacity, int timeoutMs) override {
    int64_t deadline = SteadyMs() + std::max(timeoutMs, 0);
    for (;;) {
      int w = detail::WaitFd(fd_, POLLIN, deadline);
      if (w == 0) return {IoStatus::Timeout, 0};
      if (w < 0) return {IoStatus::Error, 0};
      ssize_t r = ::read(fd_, buf, capacity);
      if (r > 0) return {IoStatus::Ok, static_cast<size_t>(r)};
      if (r == 0) return {IoStatus::Error, 0};  // device gone
      if (errno != EAGAIN && errno != EINTR) return {IoStatus::Error, 0};
    }
  }

  IoResult setOutputReport(const uint8_t* report, size_t n) override {
    if (n == 0 || n > kMaxHidBuffer) return {IoStatus::Error, 0};
    std::vector<uint8_t> b(report, report + n);  // the request may write back into it
    int r = ::ioctl(fd_, HIDIOCSOUTPUT(n), b.data());
    if (r < 0) return {IoStatus::Error, 0};
    return {IoStatus::Ok, n};
  }

  IoResult getInputReport(uint8_t* buf, size_t capacity) override {
    if (capacity < 2 || capacity > kMaxHidBuffer) return {IoStatus::Error, 0};
    int r = ::ioctl(fd_, HIDIOCGINPUT(capacity), buf);  // buf[0] names the report
    if (r < 0) return {IoStatus::Error, 0};
    return {IoStatus::Ok, std::min(static_cast<size_t>(r), capacity)};
  }

  // flock: released with the handle, also when the holder dies.
  bool claimExclusive() override {
    int fd = claimFd();
    return fd >= 0 && TakeFlock(fd, false);
  }
  // The flock alone lets a holder that comes straight back take it again
  // before any waiter: the waiters queue on the node.
  Claim claimInTurn(int waitMs) override {
    int fd = claimFd();
    if (fd < 0) return Claim::kFailed;
    return ClaimInTurn(fd, waitMs, [fd](bool wait) { return TakeFlock(fd, wait); });
  }

 private:
  // The node opened again, for the claim alone: a child of fork closes its
  // copy, so the holder's death frees the reader whatever its children do.
  int claimFd() {
    std::lock_guard<std::mutex> g(detail::ForkPrivateMutex());
    return claim_.get([this] { return detail::ReopenForkPrivate(fd_, O_RDWR | O_NONBLOCK | O_NOCTTY); });
  }

  int fd_;
  detail::OwnDescription claim_;
  std::optional<ReportLengths> lengths_;
  std::unique_ptr<DeviceShare> share_;
};

class HidrawBackend final : public HidBackend {
 public:
  HidrawBackend(std::string sysRoot, std::string devRoot) : sys_(std::move(sysRoot)), dev_(std::move(devRoot)) {}

  std::vector<HidInfo> enumerate() override {
    std::vector<HidInfo> out;
    std::string cls = sys_ + "/class/hidraw";
    for (const std::string& name : detail::ListDir(cls, "hidraw")) {
      std::string uevent = detail::ReadFileText(cls + "/" + name + "/device/uevent");
      auto at = uevent.find("HID_ID=");
      if (at == std::string::npos) continue;
      unsigned bus = 0, vid = 0, pid = 0;
      if (std::sscanf(uevent.c_str() + at + 7, "%x:%x:%x", &bus, &vid, &pid) != 3) continue;
      if (vid > 0xFFFF || pid > 0xFFFF) continue;
      char path[64];
      std::snprintf(path, sizeof path, "hid#vid_%04x&pid_%04x#", vid, pid);
      out.push_back({path + dev_ + "/" + name, static_cast<uint16_t>(vid), static_cast<uint16_t>(pid)});
    }
    return out;
  }

  std::unique_ptr<HidDevice> open(const std::string& path) override {
    // Only hidraw nodes: a caller's path never opens another file.
    std::string node = detail::DeviceNode(path, "hid#", dev_ + "/hidraw");
    int fd = node.empty() ? -1 : detail::OpenCharDevice(node, O_RDWR | O_NONBLOCK);
    if (fd < 0) return nullptr;
    hidraw_devinfo info{};
    if (::ioctl(fd, HIDIOCGRAWINFO, &info) != 0) {
      ::close(fd);
      return nullptr;
    }
    std::string name = node.substr(dev_.size() + 1);
    auto desc = detail::ReadFileBytes(sys_ + "/class/hidraw/" + name + "/device/report_descriptor");
    std::optional<ReportLengths> lengths;
    if (!desc.empty()) {
      lengths = ParseReportDescriptor(desc.data(), desc.size());
    } else {
      int size = 0;
      hidraw_report_descriptor rd{};
      if (::ioctl(fd, HIDIOCGRDESCSIZE, &size) == 0 && size > 0 && size <= HID_MAX_DESCRIPTOR_SIZE) {
        rd.size = static_cast<uint32_t>(size);
        if (::ioctl(fd, HIDIOCGRDESC, &rd) == 0) lengths = ParseReportDescriptor(rd.value, rd.size);
      }
    }
    return std::make_unique<HidFdDevice>(fd, lengths, ShareDeviceNode(node, fd));
  }

 private:
  std::string sys_, dev_;
};

}  // namespace

std::unique_ptr<HidBackend> MakeHidrawBackend(const std::string& sysRoot, const std::string& devRoot) {
  return std::make_unique<HidrawBackend>(sysRoot, devRoot);
}

std::unique_ptr<HidDevice> WrapHidFd(int fd, std::optional<ReportLengths> lengths,
                                     std::unique_ptr<DeviceShare> share) {
  return std::make_unique<HidFdDevice>(fd, lengths, std::move(share));
}

}  // namespace qv::dev
