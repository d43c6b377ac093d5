// The USB keys of the simulator build of the platform library: a HID key at
// "hid#simkey/<folder>/0" and a CD-ROM key at "usbstor#simkey/<folder>/0"
// (<folder> a hash of the scenario folder's path, so keys of two folders
// never share a path), served by one simulator process (keysim_server, next
// to this library) for every program, so that two programs see one key.
// Their scenario is the folder named by QV_KEY_SIM_DIR (its path under about
// 100 characters: the socket lives there); without it there is no key. Read
// when the server starts:
//   apps         for a key without stored state: lines
//                "app NAME ADMINPIN ADMINTRIES USERPIN USERTRIES" and
//                "con APPNAME CONTAINER" make applications and containers
//   faults       lines "status INS SW" (hexadecimal): every command of that
//                instruction answers that status word
//   hid.state, cdrom.state
//                each key's stored state (applications, PIN keys and tries,
//                files, containers with their certificates and key pairs),
//                written back once the commands that changed it pause, and a
//                changed PIN try counter before its answer leaves
// and written:
//   violations   the host's protocol violations, one a line
//   hid.node, cdrom.node
//                what stands for each key's device node: the lock that keeps
//                the key's users apart and their shared record
//   key.sock, server.lock
//                the server's socket and the lock that keeps it alone
// The server ends 15 s after the last program left, or when the folder goes.
// A folder serves its owner alone (key_folder.h): it is refused, and the keys
// do not open, for another user, or when someone else could replace what
// lies in it (a folder on its path that is neither root's nor the owner's, or
// that others may write without the sticky bit; a file in it of someone else,
// or a link); the server that answers on its socket must be the owner's.
#include <dlfcn.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "key_folder.h"
#include "key_scsi_device.h"
#include "platform/device.h"
#include "platform/device_share.h"
#include "platform/hid.h"
#include "platform/scsi.h"

extern char** environ;

namespace qv::dev {

std::unique_ptr<HidBackend> MakeKeyScenarioBackend();
std::unique_ptr<ScsiBackend> MakeKeyScenarioScsiBackend();

namespace {

constexpr uint16_t kReportLength = 65;
constexpr int kStartWaitMs = 10000;

std::string Dir() {
  const char* d = std::getenv("QV_KEY_SIM_DIR");
  return d ? d : "";
}

// The folder as key_folder.h checks it, while nothing the server would use in
// it is someone else's; empty when the keys must not open.
std::string UsableDir() {
  const std::string dir = sim::CheckedKeyFolder(Dir());
  return !dir.empty() && sim::KeyFilesUsable(dir) ? dir : std::string();
}

// "<kind>#simkey/<hash of the folder>/0".
std::string KeyPath(const char* kind) {
  char real[PATH_MAX];
  std::string dir = Dir();
  if (::realpath(dir.c_str(), real)) dir = real;
  uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : dir) h = (h ^ c) * 0x100000001b3ull;
  char path[64];
  std::snprintf(path, sizeof path, "%s#simkey/%016llx/0", kind, static_cast<unsigned long long>(h));
  return path;
}

int Connect(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return -1;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The server's program lies next to this library.
std::string ServerProgram() {
  Dl_info info{};
  if (!::dladdr(reinterpret_cast<void*>(&MakeKeyScenarioBackend), &info) || !info.dli_fname) return {};
  std::string lib = info.dli_fname;
  size_t slash = lib.rfind('/');
  return (slash == std::string::npos ? std::string(".") : lib.substr(0, slash)) + "/keysim_server";
}

// A connection to the key server of the checked folder dir, started when none
// answers; kind 'H' or 'C'. A server of someone else is never talked to.
int ConnectKey(const std::string& dir, char kind) {
  // The process one of whose threads starts the server now, 0 when none: the
  // others wait for that start instead of making their own. No lock is held
  // across the start, so a child of fork never inherits one that no thread
  // of its own will release; it starts a server itself (a second server of
  // the folder ends without serving).
  static std::atomic<pid_t> starting{0};
  const std::string sock = dir + "/key.sock";
  int fd = Connect(sock);
  if (fd < 0) {
    const pid_t self = ::getpid();
    pid_t seen = starting.load();
    bool mine = seen != self && starting.compare_exchange_strong(seen, self);
    if (mine) {
      std::string program = ServerProgram();
      char* argv[] = {const_cast<char*>("keysim_server"), const_cast<char*>(dir.c_str()), nullptr};
      pid_t pid = 0;
      int status = -1;
      // It leaves a server behind and ends at once, with an error when it
      // refuses the folder.
      if (program.empty() || ::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ) != 0 ||
          ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        starting = 0;
        return -1;
      }
    }
    for (int64_t end = SteadyMs() + kStartWaitMs; fd < 0 && SteadyMs() < end && (mine || starting.load() == self);
         SleepMs(20))
      fd = Connect(sock);
    if (mine) starting = 0;
    if (fd < 0) fd = Connect(sock);
  }
  ucred peer{};
  socklen_t len = sizeof peer;
  if (fd >= 0 && (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || peer.uid != ::geteuid())) {
    ::close(fd);
    return -1;
  }
  if (fd >= 0 && ::send(fd, &kind, 1, MSG_NOSIGNAL) != 1) {
    ::close(fd);
    fd = -1;
  }
  return fd;
}

class KeyHidBackend final : public HidBackend {
 public:
  std::vector<HidInfo> enumerate() override {
    if (Dir().empty()) return {};
    return {{KeyPath("hid"), 0x574C, 0x3830}};
  }
  std::unique_ptr<HidDevice> open(const std::string& path) override {
    if (Dir().empty() || path != KeyPath("hid")) return nullptr;
    const std::string dir = UsableDir();
    if (dir.empty()) return nullptr;
    int fd = ConnectKey(dir, 'H');
    if (fd < 0) return nullptr;
    // The platform's own hidraw I/O runs over the socket.
    return WrapHidFd(fd, ReportLengths{kReportLength, kReportLength, 0}, ShareStandIn(dir + "/hid.node"));
  }
};

// The CD-ROM key: its commands and answers go through the server.
class KeyScsiDevice final : public sim::KeyScsiFrames {
 public:
  KeyScsiDevice(int fd, const std::string& dir)
      : KeyScsiFrames(ScsiClass::CdRom, sim::kKeyScsiIdentity), fd_(fd), share_(ShareStandIn(dir + "/cdrom.node")) {}
  ~KeyScsiDevice() override { ::close(fd_); }
  DeviceShare* share() override { return share_.get(); }

 private:
  ScsiResult command(const uint8_t* cdb, const uint8_t* apdu, size_t len, int) override {
    std::vector<uint8_t> packet(cdb, cdb + 10);
    packet.insert(packet.end(), apdu, apdu + len);
    if (::send(fd_, packet.data(), packet.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(packet.size()))
      return {false, 0, ScsiError::Other};
    answer_.resize(70000);
    ssize_t got = ::recv(fd_, answer_.data(), answer_.size(), 0);
    answer_.resize(got > 0 ? static_cast<size_t>(got) : 0);
    return {got > 0, got > 0 ? len : 0, got > 0 ? ScsiError::None : ScsiError::Other};
  }
  ScsiResult answer(uint8_t* buf, size_t len) override { return Deliver(answer_, buf, len); }

  int fd_;
  std::unique_ptr<DeviceShare> share_;
  std::vector<uint8_t> answer_;
};

// The key beside the real CD-ROM interfaces, which stay reachable.
class KeyScsiBackend final : public ScsiBackend {
 public:
  std::optional<std::vector<std::string>> enumerate(ScsiClass cls) override {
    auto out = real_->enumerate(cls);
    if (out && cls == ScsiClass::CdRom) out->push_back(KeyPath("usbstor"));
    return out;
  }
  std::unique_ptr<ScsiDevice> open(const std::string& path) override {
    if (path != KeyPath("usbstor")) return real_->open(path);
    const std::string dir = UsableDir();
    if (dir.empty()) return nullptr;
    int fd = ConnectKey(dir, 'C');
    if (fd < 0) return nullptr;
    return std::make_unique<KeyScsiDevice>(fd, dir);
  }

 private:
  std::unique_ptr<ScsiBackend> real_ = MakeSgBackend();
};

}  // namespace

std::unique_ptr<HidBackend> MakeKeyScenarioBackend() { return std::make_unique<KeyHidBackend>(); }

// The CD-ROM key stands beside the machine's interfaces only when a scenario
// names it.
std::unique_ptr<ScsiBackend> MakeKeyScenarioScsiBackend() {
  if (Dir().empty()) return MakeSgBackend();
  return std::make_unique<KeyScsiBackend>();
}

}  // namespace qv::dev
