// SCSI pass-through on SG_IO. Only USB-attached devices are listed, so the
// machine's own disks never take part in a reader search.
#include <fcntl.h>
#include <limits.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "fd_io.h"
#include "platform/device_share.h"
#include "platform/scsi.h"

namespace qv::dev {

namespace {

constexpr uint8_t kDidSoftError = 0x0B;
constexpr uint8_t kDidError = 0x07;
constexpr uint8_t kAbortedCommand = 0x0B;

// Runs one SCSI command per execute call on an open sg node, and owns both the descriptor and the
// share.
class SgDevice final : public ScsiDevice {
 public:
  SgDevice(int fd, std::unique_ptr<DeviceShare> share) : fd_(fd), share_(std::move(share)) {}
  ~SgDevice() override {
    share_.reset();  // it marks through fd
    ::close(fd_);
  }

  DeviceShare* share() override { return share_.get(); }

  ScsiResult execute(const uint8_t* cdb, size_t cdbLen, ScsiDir dir, uint8_t* buf, size_t len,
                     int timeoutMs) override {
    // The block length must be 1 to 16 bytes, and dxfer_len is an unsigned int, so a greater len
    // would be cut short.
    if (cdbLen == 0 || cdbLen > 16 || len > UINT_MAX) return {};
    uint8_t sense[32] = {};
    sg_io_hdr_t h{};
    h.interface_id = 'S';
    h.cmd_len = static_cast<unsigned char>(cdbLen);
    h.cmdp = const_cast<uint8_t*>(cdb);
    // The sg names are seen from the device: In means data coming from it.
    h.dxfer_direction = dir == ScsiDir::In ? SG_DXFER_FROM_DEV : dir == ScsiDir::Out ? SG_DXFER_TO_DEV : SG_DXFER_NONE;
    h.dxfer_len = static_cast<unsigned>(len);
    h.dxferp = len ? buf : nullptr;
    h.mx_sb_len = sizeof sense;
    h.sbp = sense;
    // The field counts milliseconds here; a request never gets less than 1 s.
    h.timeout = static_cast<unsigned>(std::max(timeoutMs, 1000));
    // This failure means the request itself was not carried out; a command that ran and failed is
    // sorted out below.
    if (::ioctl(fd_, SG_IO, &h) != 0) return {false, 0, ScsiError::Other};
    ScsiResult r;
    // resid counts the bytes that were not moved: 512 asked for with a resid of 112 gives 400.
    r.transferred = len - static_cast<size_t>(std::clamp(h.resid, 0, static_cast<int>(len)));
    if ((h.info & SG_INFO_OK_MASK) == SG_INFO_OK) {
      r.ok = true;
      r.error = ScsiError::None;
      return r;
    }
    // sense[2] holds something only when more than two bytes were written. The mask drops the top
    // bit of the response code, so 0xF0 is compared as 0x70.
    bool aborted = h.sb_len_wr > 2 && (sense[0] & 0x7F) >= 0x70 && (sense[2] & 0x0F) == kAbortedCommand;
    // Crc covers the two host errors and an aborted command; other failures become Other.
    r.error = (h.host_status == kDidError || h.host_status == kDidSoftError || aborted) ? ScsiError::Crc : ScsiError::Other;
    return r;
  }

 private:
  int fd_;
  std::unique_ptr<DeviceShare> share_;
};

class SgBackend final : public ScsiBackend {
 public:
  SgBackend(std::string sysRoot, std::string devRoot) : sys_(std::move(sysRoot)), dev_(std::move(devRoot)) {}

  // An empty list means no matching device, while nullopt means the class folder could not be
  // read.
  std::optional<std::vector<std::string>> enumerate(ScsiClass cls) override {
    std::vector<std::string> out;
    std::string base = sys_ + "/class/scsi_generic";
    // No class folder: the sg driver is not loaded, so no interface is present.
    bool unreadable = false;
    const std::vector<std::string> names = detail::ListDir(base, "sg", &unreadable);
    if (unreadable) return std::nullopt;
    for (const std::string& name : names) {
      std::string devdir = base + "/" + name + "/device";
      std::string type = detail::ReadFileText(devdir + "/type");
      if (type.empty()) continue;
      int t = std::atoi(type.c_str());
      // SCSI device types: 5 is a CD or DVD drive, 0 a disk and 14 a simplified disk.
      bool want = cls == ScsiClass::CdRom ? t == 5 : (t == 0 || t == 14);
      if (!want) continue;
      char real[PATH_MAX];
      // The device entry is a link; its resolved path runs through the bus it hangs on, so a USB
      // device has a part such as /usb1/ in it.
      if (!::realpath(devdir.c_str(), real) || std::string(real).find("/usb") == std::string::npos) continue;
      // With /dev as the root, a disk at sg2 is listed as "usbstor#disk#/dev/sg2", the form that
      // open() takes back.
      out.push_back(std::string(cls == ScsiClass::CdRom ? "usbstor#cdrom#" : "usbstor#disk#") + dev_ + "/" + name);
    }
    return out;
  }

  std::unique_ptr<ScsiDevice> open(const std::string& path) override {
    std::string node = detail::DeviceNode(path, "usbstor#", dev_ + "/sg");
    int fd = node.empty() ? -1 : detail::OpenCharDevice(node, O_RDWR);
    if (fd < 0) return nullptr;
    int version = 0;
    // Asks the sg driver for its version; a node that cannot answer is closed and refused.
    if (::ioctl(fd, SG_GET_VERSION_NUM, &version) != 0) {
      ::close(fd);
      return nullptr;
    }
    // From here on the device object owns fd and closes it.
    return std::make_unique<SgDevice>(fd, ShareDeviceNode(node, fd));
  }

 private:
  std::string sys_, dev_;
};

}  // namespace

std::unique_ptr<ScsiBackend> MakeSgBackend(const std::string& sysRoot, const std::string& devRoot) {
  return std::make_unique<SgBackend>(sysRoot, devRoot);
}

}  // namespace qv::dev
