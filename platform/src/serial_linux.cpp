// Serial ports on termios. Ports get fixed COM numbers so the device paths of
// the libraries keep their form: ttyS<k> = COM(k+1), ttyUSB<k> = COM(33+k),
// ttyACM<k> = COM(65+k).
#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "fd_io.h"
#include "platform/serial.h"

namespace qv::dev {

namespace {

// Lists the serial ports that sysfs shows and drives one open port through a raw, non-blocking
// termios descriptor. A listed devnode is the kind of path SerialPort::open takes; configure then
// sets the line before data moves, and setBaud changes only its speed. The SerialPort methods
// share fd_, which close leaves at -1 and the others check first. Timed reads and writes turn
// their timeout into a deadline on the steady clock and sleep in WaitFd between partial transfers.
class SysfsPortDirectory final : public PortDirectory {
 public:
  SysfsPortDirectory(std::string sysRoot, std::string devRoot) : sys_(std::move(sysRoot)), dev_(std::move(devRoot)) {}

  std::vector<PortInfo> list() override {
    std::vector<PortInfo> out;
    std::string cls = sys_ + "/class/tty";
    const std::pair<const char*, int> kinds[] = {{"ttyS", 1}, {"ttyUSB", 33}, {"ttyACM", 65}};
    for (auto [prefix, first] : kinds) {
      for (const std::string& name : detail::ListDir(cls, prefix)) {
        std::string dir = cls + "/" + name;
        // The digits after the prefix: ttyUSB2 gives k = 2 and so COM35.
        int k = std::atoi(name.c_str() + std::string(prefix).size());
        // On-board UARTs exist for every possible port; type 0 means none is there.
        if (first == 1 && detail::ReadFileText(dir + "/type") == "0") continue;
        PortInfo p;
        p.friendlyName = name + " (COM" + std::to_string(first + k) + ")";
        p.instanceId = usbInstanceId(dir, name);
        if (p.instanceId.empty()) p.instanceId = "ACPI\\PNP0501\\" + std::to_string(k);
        p.devnode = dev_ + "/" + name;
        out.push_back(std::move(p));
      }
    }
    return out;
  }

 private:
  // Identifier of the USB device the port hangs on, read from the nearest
  // ancestor that carries idVendor and idProduct.
  std::string usbInstanceId(const std::string& dir, const std::string& name) {
    char real[PATH_MAX];
    // The class entry reaches its device through links; the climb below needs the physical path,
    // where cutting the last name gives the real parent.
    if (!::realpath((dir + "/device").c_str(), real)) return {};
    std::string p = real;
    while (p.size() > sys_.size()) {
      std::string vid = detail::ReadFileText(p + "/idVendor");
      std::string pid = detail::ReadFileText(p + "/idProduct");
      if (!vid.empty() && !pid.empty()) {
        char id[64];
        // The masks hold each number to four digits, so the text fits id: 0403 and 6001 on ttyUSB0
        // give USB\VID_0403&PID_6001\ttyUSB0.
        std::snprintf(id, sizeof id, "USB\\VID_%04lX&PID_%04lX\\", std::strtol(vid.c_str(), nullptr, 16) & 0xFFFF,
                      std::strtol(pid.c_str(), nullptr, 16) & 0xFFFF);
        return id + name;
      }
      auto slash = p.rfind('/');
      if (slash == std::string::npos || slash == 0) break;
      p.resize(slash);
    }
    return {};
  }

  std::string sys_, dev_;
};

// Returns 0 for a rate not listed. That is also B0, which hangs up the line, so callers must
// refuse it before setting a speed.
speed_t SpeedOf(int baud) {
  switch (baud) {
    case 1200: return B1200;
    case 2400: return B2400;
    case 4800: return B4800;
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    case 230400: return B230400;
    case 460800: return B460800;
    case 921600: return B921600;
    default: return 0;
  }
}

}  // namespace

std::unique_ptr<PortDirectory> MakeSysfsPortDirectory(const std::string& sysRoot, const std::string& devRoot) {
  return std::make_unique<SysfsPortDirectory>(sysRoot, devRoot);
}

SerialPort::~SerialPort() { close(); }

bool SerialPort::open(const std::string& devnode) {
  close();
  // O_NONBLOCK keeps the open from waiting for a carrier, and O_NOCTTY keeps the port from
  // becoming the controlling terminal.
  int fd = ::open(devnode.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  // TIOCEXCL keeps other openers out (except root); flock also covers root.
  if (!::isatty(fd) || ::ioctl(fd, TIOCEXCL) != 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return false;
  }
  fd_ = fd;
  return true;
}

bool SerialPort::configure(int baud) {
  speed_t sp = SpeedOf(baud);
  termios t{};
  if (fd_ < 0 || sp == 0 || ::tcgetattr(fd_, &t) != 0) return false;
  ::cfmakeraw(&t);
  // CSIZE is a field of several bits, so it is cleared before CS8 is set.
  t.c_cflag &= ~static_cast<tcflag_t>(PARENB | CSTOPB | CSIZE | CRTSCTS);
  t.c_cflag |= CS8 | CLOCAL | CREAD;
  t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY | INPCK);
  t.c_cc[VSTART] = 0x11;
  t.c_cc[VSTOP] = 0x13;
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  ::cfsetispeed(&t, sp);
  ::cfsetospeed(&t, sp);
  // Kept before the modem lines are raised, so a failure there does not change the result.
  bool ok = ::tcsetattr(fd_, TCSANOW, &t) == 0;
  int lines = TIOCM_DTR | TIOCM_RTS;
  ::ioctl(fd_, TIOCMBIS, &lines);  // not every terminal has modem lines
  return ok;
}

bool SerialPort::setBaud(int baud) {
  speed_t sp = SpeedOf(baud);
  termios t{};
  if (fd_ < 0 || sp == 0 || ::tcgetattr(fd_, &t) != 0) return false;
  ::cfsetispeed(&t, sp);
  ::cfsetospeed(&t, sp);
  return ::tcsetattr(fd_, TCSANOW, &t) == 0;
}

void SerialPort::purge() {
  if (fd_ >= 0) ::tcflush(fd_, TCIOFLUSH);
}

// Returns the bytes accepted, fewer than n when the deadline passes; a hard error gives -1 even
// after a partial write.
long SerialPort::write(const uint8_t* data, size_t n, int timeoutMs) {
  if (fd_ < 0) return -1;
  int64_t deadline = SteadyMs() + std::max(timeoutMs, 0);
  size_t done = 0;
  while (done < n) {
    if (detail::WaitFd(fd_, POLLOUT, deadline) != 1) break;
    ssize_t r = ::write(fd_, data + done, n - done);
    if (r > 0) done += static_cast<size_t>(r);
    else if (r < 0 && errno != EAGAIN && errno != EINTR) return -1;
  }
  return static_cast<long>(done);
}

long SerialPort::read(uint8_t* buf, size_t n, int totalMs, int intervalMs) {
  if (fd_ < 0) return -1;
  int64_t deadline = SteadyMs() + std::max(totalMs, 0);
  size_t got = 0;
  while (got < n) {
    int64_t until = deadline;
    // The gap limit starts only after the first byte. With totalMs 1000 and intervalMs 50, a lone
    // byte at 300 ms ends the read near 350 ms; with none, it lasts the full 1000.
    if (got > 0 && intervalMs > 0) until = std::min(until, SteadyMs() + intervalMs);
    int w = detail::WaitFd(fd_, POLLIN, until);
    if (w == 0) break;
    if (w < 0) return got ? static_cast<long>(got) : -1;
    ssize_t r = ::read(fd_, buf + got, n - got);
    // EAGAIN and EINTR go back to waiting; otherwise bytes already received are returned before
    // any failure is reported.
    if (r > 0) got += static_cast<size_t>(r);
    else if (r == 0 || (errno != EAGAIN && errno != EINTR)) return got ? static_cast<long>(got) : -1;
  }
  return static_cast<long>(got);
}

long SerialPort::queued() {
  int n = 0;
  if (fd_ < 0 || ::ioctl(fd_, FIONREAD, &n) != 0) return -1;
  return n;
}

void SerialPort::close() {
  if (fd_ >= 0) ::close(fd_);
  // Makes a second close harmless, as when the destructor follows an explicit one.
  fd_ = -1;
}

}  // namespace qv::dev
