/*
 * Carries simulated readers over local packet sockets, so that the host side can work through file
 * descriptors. SocketPacketServer keeps one end of a socket pair per client; its thread passes
 * each packet received to the handler and sends back every packet the handler returns.
 * SocketHidBackend and SocketScsiBackend turn the other end into a device object. SCSI commands
 * have no packet form of their own, so SocketScsiDevice packs them and SocketScsiServer unpacks
 * them for the model. Clients must be added before start(), because the thread builds its poll
 * list once.
 */
#include "hid_server.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace sim {

// Returns the client's end, which the server does not keep and so never closes, or -1 on failure.
// SOCK_SEQPACKET preserves packet borders, so one send is one report or command.
int SocketPacketServer::addClient() {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) return -1;
  fds_.push_back(sv[0]);
  return sv[1];
}

void SocketPacketServer::start() {
  if (::pipe(wake_) != 0) return;
  thread_ = std::thread([this] { run(); });
}

// Wakes the thread through the pipe and joins it before closing anything, so that it never polls a
// closed descriptor. A second call finds nothing left to do.
void SocketPacketServer::stop() {
  if (thread_.joinable()) {
    char c = 0;
    (void)!::write(wake_[1], &c, 1);
    thread_.join();
  }
  for (int fd : fds_) ::close(fd);
  fds_.clear();
  for (int& fd : wake_) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

void SocketPacketServer::run() {
  std::vector<pollfd> p;
  p.push_back({wake_[0], POLLIN, 0});
  for (int fd : fds_) p.push_back({fd, POLLIN, 0});
  std::vector<uint8_t> buf(1 << 17);  // a storage reader's data pieces come whole
  for (;;) {
    if (::poll(p.data(), p.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[0].revents) return;
    for (size_t i = 1; i < p.size(); ++i) {
      if (!p[i].revents) continue;
      ssize_t n = ::recv(p[i].fd, buf.data(), buf.size(), 0);
      if (n <= 0) {
        // -fd - 1 is negative even for descriptor 0. fds_ still holds the real value, so stop()
        // closes it.
        p[i].fd = -p[i].fd - 1;  // client gone: poll ignores negative descriptors
        continue;
      }
      // The index identifies the client: the first one added is source 1001, the second 1002.
      for (auto& r : handle_(static_cast<int>(1000 + i), buf.data(), static_cast<size_t>(n)))
        ::send(p[i].fd, r.data(), r.size(), MSG_NOSIGNAL);
    }
  }
}

std::unique_ptr<qv::dev::HidDevice> SocketHidBackend::open(const std::string& path) {
  if (path != "hid#sock/0") return nullptr;
  // The device gets its own descriptor, so fd_ remains open for later calls. Handles opened from
  // one backend share a socket end, so the server sees them as one source.
  int fd = ::dup(fd_);
  if (fd < 0) return nullptr;
  return qv::dev::WrapHidFd(fd, qv::dev::ReportLengths{length_, length_, length_},
                            node_.empty() ? nullptr : qv::dev::ShareStandIn(node_));
}

namespace {

// A command packet: direction, CDB length, the CDB, the data length (four
// bytes, little-endian) and the data sent. An answer packet: ok, the count
// transferred (four bytes) and the data received.
constexpr size_t kHead = 2;

void PutLe32(std::vector<uint8_t>& v, size_t n) {
  for (int k = 0; k < 4; ++k) v.push_back(static_cast<uint8_t>(n >> (8 * k)));
}

// The top byte is widened before the shift; as an int, a value of 0x80 or more would overflow.
size_t Le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<size_t>(p[3]) << 24; }

// When data is given, it must hold at least transferred bytes. Without it the answer is the
// five-byte header alone.
std::vector<uint8_t> Answer(bool ok, size_t transferred, const uint8_t* data = nullptr) {
  std::vector<uint8_t> a{static_cast<uint8_t>(ok)};
  PutLe32(a, transferred);
  if (data) a.insert(a.end(), data, data + transferred);
  return a;
}

class SocketScsiDevice final : public qv::dev::ScsiDevice {
 public:
  SocketScsiDevice(int fd, const std::string& node) : fd_(fd), share_(qv::dev::ShareStandIn(node)) {}
  ~SocketScsiDevice() override { ::close(fd_); }
  qv::dev::DeviceShare* share() override { return share_.get(); }
  // Sends one command and blocks for its answer; the timeout is ignored. A read with a 10-byte CDB
  // makes a 16-byte request, and a write adds its data. A failed send, a short answer or a cleared
  // ok byte gives a default result.
  qv::dev::ScsiResult execute(const uint8_t* cdb, size_t cdbLen, qv::dev::ScsiDir dir, uint8_t* buf, size_t len,
                              int) override {
    std::vector<uint8_t> req{static_cast<uint8_t>(dir), static_cast<uint8_t>(cdbLen)};
    req.insert(req.end(), cdb, cdb + cdbLen);
    PutLe32(req, len);
    if (dir == qv::dev::ScsiDir::Out) req.insert(req.end(), buf, buf + len);
    std::vector<uint8_t> ans(len + 5);
    if (::send(fd_, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) return {};
    ssize_t n = ::recv(fd_, ans.data(), ans.size(), 0);
    if (n < 5 || !ans[0]) return {};
    size_t got = Le32(ans.data() + 1);
    if (dir == qv::dev::ScsiDir::In) {
      // Limits the count to the caller's buffer and to the bytes that really arrived, whatever the
      // answer claims.
      got = std::min({got, len, static_cast<size_t>(n) - 5});
      std::memcpy(buf, ans.data() + 5, got);
    }
    return {true, got, qv::dev::ScsiError::None};
  }

 private:
  int fd_;
  std::unique_ptr<qv::dev::DeviceShare> share_;
};

}  // namespace

// The handler keeps a reference to m, which must outlive the server.
SocketScsiServer::SocketScsiServer(StorageReaderModel& m)
    : SocketPacketServer([&m](int source, const uint8_t* p, size_t n) -> std::vector<std::vector<uint8_t>> {
        // Checks that the CDB and the length field are present before either is read.
        if (n < kHead || n < kHead + p[1] + 4) return {Answer(false, 0)};
        const auto dir = static_cast<qv::dev::ScsiDir>(p[0]);
        const uint8_t* cdb = p + kHead;
        const size_t cdbLen = p[1], len = Le32(cdb + cdbLen);
        const uint8_t* data = cdb + cdbLen + 4;
        const bool vendor = cdbLen == 10 && cdb[0] == 0xEF;
        // The data must end exactly where the packet does; a write with missing or extra bytes is
        // refused.
        if (vendor && cdb[1] == 0xFE && dir == qv::dev::ScsiDir::Out && data + len == p + n) {
          m.hostSend(source, data, len);
          return {Answer(true, len)};
        }
        if (vendor && cdb[1] == 0xFF && dir == qv::dev::ScsiDir::In) {
          std::vector<uint8_t> in(len);
          return {Answer(true, m.hostReceive(source, in.data(), len, 0), in.data())};
        }
        return {Answer(false, 0)};
      }) {}

std::unique_ptr<qv::dev::ScsiDevice> SocketScsiBackend::open(const std::string& path) {
  if (path != "usbstor#sock/0") return nullptr;
  int fd = ::dup(fd_);
  if (fd < 0) return nullptr;
  return std::make_unique<SocketScsiDevice>(fd, node_);
}

}  // namespace sim
