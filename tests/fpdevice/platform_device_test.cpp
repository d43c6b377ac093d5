// The real Linux backends: hidraw enumeration and report descriptors against
// a fake sysfs tree, hidraw I/O on a socket pair in place of the device node,
// SCSI and serial enumeration, the named mutex.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "fixture.h"
#include "hid_server.h"
#include "platform/named_mutex.h"

namespace fpdtest {
namespace {

namespace fs = std::filesystem;

// A throwaway folder under /tmp in which a test builds its own sysfs and dev trees. Paths passed
// to file and link are relative to root, which is public because tests put it into the paths they
// expect. The destructor removes the tree; a symlink is removed itself and not followed.
class TempTree {
 public:
  TempTree() {
    char tmpl[] = "/tmp/qvdev-XXXXXX";
    // mkdtemp writes the final name over the X characters, so it needs a writable array and not a
    // string literal.
    root = mkdtemp(tmpl);
  }
  ~TempTree() { fs::remove_all(root); }
  void file(const std::string& rel, const std::string& content) {
    fs::create_directories(fs::path(root + "/" + rel).parent_path());
    std::ofstream(root + "/" + rel, std::ios::binary) << content;
  }
  void link(const std::string& rel, const std::string& target) {
    fs::create_directories(fs::path(root + "/" + rel).parent_path());
    // The target folder is made before the link to it, so that a later file() call whose path runs
    // through the link lands in the device folder.
    fs::create_directories(root + "/" + target);
    fs::create_directory_symlink(root + "/" + target, root + "/" + rel);
  }
  std::string root;
};


// A vendor-page device with 64-byte input and output reports.
const char* kVendor64 = "06 00 FF 09 01 A1 01 15 00 26 FF 00 75 08 95 40 09 01 81 02 95 40 09 01 91 02 C0";

// The expected lengths are the data bytes plus one for the report id, so 64 gives 65, and 0 means
// there is no report of that kind. In the push and pop case the inner scope adds 8 bits, or 1
// byte, and the restored scope adds 16 bytes: 1 + 16 + 1 = 18 for input. Output has just the 16
// bytes, hence 17.
TEST(ReportDescriptor, Lengths) {
  struct {
    const char* name;
    const char* bytes;
    int in, out, feature;
  } cases[] = {
      {"64-byte reports", kVendor64, 65, 65, 0},
      // Count given in two bytes (0x200) and a feature report of 8 bytes.
      {"512-byte reports", "06 00 FF 09 01 A1 01 75 08 96 00 02 81 02 96 00 02 91 02 95 08 B1 02 C0", 513, 513, 9},
      // Two numbered input reports of 8 and 32 bytes: the longest counts.
      {"report ids", "06 00 FF 09 01 A1 01 75 08 85 01 95 08 81 02 85 02 95 20 81 02 95 04 91 02 C0", 33, 5, 0},
      // Push and pop keep the report size of the outer scope.
      {"push and pop", "75 08 95 10 A4 75 01 95 08 81 02 B4 81 02 91 02", 18, 17, 0},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto d = Bytes(tc.bytes);
    auto l = qv::dev::ParseReportDescriptor(d.data(), d.size());
    ASSERT_TRUE(l.has_value());
    EXPECT_EQ(l->input, tc.in);
    EXPECT_EQ(l->output, tc.out);
    EXPECT_EQ(l->feature, tc.feature);
  }
  auto cut = Bytes("06 00 FF 09 01 A1 01 75 08 96 00");  // item cut short
  EXPECT_FALSE(qv::dev::ParseReportDescriptor(cut.data(), cut.size()));
  // Well formed, but it declares no input, output or feature report, so there are no lengths to
  // give.
  auto none = Bytes("06 00 FF 09 01 A1 01 C0");
  EXPECT_FALSE(qv::dev::ParseReportDescriptor(none.data(), none.size()));
  // A pop without a push before it has no state to restore, so the descriptor is refused.
  auto pop = Bytes("B4");
  EXPECT_FALSE(qv::dev::ParseReportDescriptor(pop.data(), pop.size()));
}

TEST(Hidraw, EnumeratesFromSysfsAndOpensOnlyHidrawNodes) {
  TempTree t;
  t.file("sys/class/hidraw/hidraw0/device/uevent", "DRIVER=hid-generic\nHID_ID=0003:0000821B:00000202\nHID_NAME=x\n");
  t.file("sys/class/hidraw/hidraw10/device/uevent", "HID_ID=0003:0000046D:0000C52B\n");
  t.file("sys/class/hidraw/hidraw2/device/uevent", "HID_ID=0003:0000203B:00000101\n");
  t.file("sys/class/hidraw/hidraw3/device/uevent", "HID_NAME=no id\n");
  t.file("dev/hidraw0", "not a device");
  auto b = qv::dev::MakeHidrawBackend(t.root + "/sys", t.root + "/dev");
  auto list = b->enumerate();
  // Four entries, but hidraw3 has no HID_ID line and is left out. Listing relies on sysfs alone:
  // hidraw2 and hidraw10 are listed although they have no file in the dev folder.
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].path, "hid#vid_821b&pid_0202#" + t.root + "/dev/hidraw0");
  EXPECT_EQ(list[0].vendorId, 0x821B);
  EXPECT_EQ(list[0].productId, 0x0202);
  EXPECT_EQ(list[1].vendorId, 0x203B);
  // Nodes are ordered by number. As text, hidraw10 would come before hidraw2.
  EXPECT_EQ(list[2].path.substr(list[2].path.rfind('/')), "/hidraw10");
  // A regular file under a hidraw name, or any other file, never opens.
  EXPECT_EQ(b->open(list[0].path), nullptr);
  EXPECT_EQ(b->open("hid#x#/etc/passwd"), nullptr);
  EXPECT_EQ(b->open("hid#x#" + t.root + "/dev/hidraw0/../hidraw0"), nullptr);
}

TEST(Hidraw, ReportsOnASocketPair) {
  // SOCK_SEQPACKET keeps message boundaries, so one send is one report, as on a hidraw node. A
  // stream socket could join or split reports.
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv), 0);
  auto d = Bytes(kVendor64);
  auto dev = qv::dev::WrapHidFd(sv[0], qv::dev::ParseReportDescriptor(d.data(), d.size()));
  EXPECT_EQ(dev->reportLengths()->input, 65);
  // The leading zero is the report id. It is part of the 65 bytes written, so the first data byte
  // reaches the other end at index 1.
  uint8_t report[65] = {0, 0x88, 1, 2};
  auto w = dev->write(report, 65, 1000);
  EXPECT_EQ(w.status, qv::dev::IoStatus::Ok);
  EXPECT_EQ(w.bytes, 65u);
  uint8_t got[100];
  ASSERT_EQ(recv(sv[1], got, sizeof got, 0), 65);
  EXPECT_EQ(got[1], 0x88);
  // Input arrives without an id byte: 64 bytes with the data starting at index 0, even though the
  // input report length is given as 65.
  uint8_t in[64] = {0xAA, 0, 0, 1};
  ASSERT_EQ(send(sv[1], in, 64, 0), 64);
  auto r = dev->read(got, sizeof got, 1000);
  EXPECT_EQ(r.status, qv::dev::IoStatus::Ok);
  EXPECT_EQ(r.bytes, 64u);
  EXPECT_EQ(got[0], 0xAA);
  EXPECT_EQ(dev->read(got, sizeof got, 20).status, qv::dev::IoStatus::Timeout);
  close(sv[1]);
  // A peer that has gone away must give Error and not Timeout, or a caller would go on waiting for
  // a device that is no longer there.
  EXPECT_EQ(dev->read(got, sizeof got, 1000).status, qv::dev::IoStatus::Error);
}

TEST(Hidraw, ImageUploadWithResendOverTheHidrawCode) {
  sim::HidReaderModel model;
  model.dropPackets = {3, 4};
  sim::SocketHidServer server(model);
  int fd = server.addClient();
  server.start();
  sim::SocketHidBackend backend(fd, server.node());
  {
    // The inner block ends the use of the backend before the server is stopped and the client
    // descriptor closed.
    sim::ScopedBackends scoped(&backend);
    DeviceHandle* h = nullptr;
    ASSERT_EQ(dactyr::OpenHandle("hid#sock/0", &h), 0);
    dactyr::HidChannel c(dactyr::Lib().hid, static_cast<dactyr::DriverHandle*>(h->device));
    std::vector<uint8_t> image(92160);
    dactyr::ImageInfo info;
    ASSERT_EQ(c.uploadImage(0x0F, image.data(), image.size(), &info), 0);
    EXPECT_EQ(image, model.imageBytes());
    EXPECT_EQ(dactyr::CloseHandle(h), 0);
  }
  server.stop();
  close(fd);
  EXPECT_TRUE(model.violations().empty());
  ASSERT_EQ(model.log().size(), 4u);  // connect, upload, two resends
  EXPECT_EQ(model.log()[2].frame, Bytes("88 00 00 03 00 07 03 00 0D 00"));
}

TEST(Scsi, EnumeratesUsbInterfacesOnly) {
  TempTree t;
  // Disks sg0 and sg2 both have type 0, so the type cannot tell them apart. What differs is where
  // the device link leads: through ata1 for one, through usb1 for the other two.
  const std::string usb = "sys/devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0/host3/target3:0:0/";
  t.link("sys/class/scsi_generic/sg0/device", "sys/devices/pci0000:00/ata1/host0/target0:0:0/0:0:0:0");
  t.file("sys/class/scsi_generic/sg0/device/type", "0\n");
  t.link("sys/class/scsi_generic/sg1/device", usb + "3:0:0:0");
  t.file("sys/class/scsi_generic/sg1/device/type", "5\n");
  t.link("sys/class/scsi_generic/sg2/device", usb + "3:0:0:1");
  t.file("sys/class/scsi_generic/sg2/device/type", "0\n");
  auto b = qv::dev::MakeSgBackend(t.root + "/sys", t.root + "/dev");
  auto cd = b->enumerate(qv::dev::ScsiClass::CdRom);
  auto disk = b->enumerate(qv::dev::ScsiClass::Disk);
  // The result is optional: no value means that the listing failed, while an empty list means that
  // nothing is present.
  ASSERT_TRUE(cd && disk);
  ASSERT_EQ(cd->size(), 1u);
  EXPECT_EQ(cd->at(0), "usbstor#cdrom#" + t.root + "/dev/sg1");
  ASSERT_EQ(disk->size(), 1u);  // the machine's own disk sg0 is not offered
  EXPECT_EQ(disk->at(0), "usbstor#disk#" + t.root + "/dev/sg2");
  EXPECT_EQ(b->open("usbstor#x#/etc/passwd"), nullptr);
}

TEST(Scsi, ListingFailsOnlyWhenTheClassCannotBeRead) {
  TempTree t;
  // No class folder: the sg driver is not loaded, and no interface is present.
  auto none = qv::dev::MakeSgBackend(t.root + "/sys", t.root + "/dev")->enumerate(qv::dev::ScsiClass::CdRom);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // A class that is there but cannot be read: the walk itself fails.
  t.file("sys/class/scsi_generic", "");
  EXPECT_FALSE(qv::dev::MakeSgBackend(t.root + "/sys", t.root + "/dev")->enumerate(qv::dev::ScsiClass::CdRom));
}

TEST(Serial, PortDirectoryNumbersAndIdentifiesPorts) {
  TempTree t;
  t.link("sys/class/tty/ttyS0", "sys/devices/platform/serial8250/tty/ttyS0");
  t.file("sys/class/tty/ttyS0/type", "4\n");
  t.link("sys/class/tty/ttyS1", "sys/devices/platform/serial8250/tty/ttyS1");
  t.file("sys/class/tty/ttyS1/type", "0\n");
  t.link("sys/class/tty/ttyUSB1", "sys/devices/usb1/1-1/1-1:1.0/ttyUSB1/tty/ttyUSB1");
  t.link("sys/class/tty/ttyUSB1/device", "sys/devices/usb1/1-1/1-1:1.0/ttyUSB1");
  // The ids sit two folders above the target of the device link, at the USB device and not at its
  // interface, so the search has to climb.
  t.file("sys/devices/usb1/1-1/idVendor", "1a86\n");
  t.file("sys/devices/usb1/1-1/idProduct", "7523\n");
  t.link("sys/class/tty/tty5", "sys/devices/virtual/tty/tty5");
  auto dir = qv::dev::MakeSysfsPortDirectory(t.root + "/sys", t.root + "/dev");
  auto ports = dir->list();
  // ttyS1 is dropped for its type 0, and tty5 is a virtual console. The COM number is the index
  // plus 1 for ttyS and plus 33 for ttyUSB, so ttyUSB1 becomes COM34.
  ASSERT_EQ(ports.size(), 2u);
  EXPECT_EQ(ports[0].friendlyName, "ttyS0 (COM1)");
  EXPECT_EQ(ports[0].instanceId, "ACPI\\PNP0501\\0");
  EXPECT_EQ(ports[1].friendlyName, "ttyUSB1 (COM34)");
  EXPECT_EQ(ports[1].instanceId, "USB\\VID_1A86&PID_7523\\ttyUSB1");
  EXPECT_EQ(ports[1].devnode, t.root + "/dev/ttyUSB1");
  EXPECT_EQ(dir->devnodeFor("\\\\.\\COM34"), t.root + "/dev/ttyUSB1");
  // An unknown port gives an empty string, and so does a device path, because the lookup takes COM
  // names and nothing else.
  EXPECT_EQ(dir->devnodeFor("COM3"), "");
  EXPECT_EQ(dir->devnodeFor("/dev/ttyUSB1"), "");
}

TEST(NamedMutex, ExcludesOtherOpenersAndDiesWithItsHolder) {
  TempTree t;
  // Two objects on the same lock file exclude each other even within one process.
  qv::dev::NamedMutex a("Test", t.root), b("Test", t.root);
  EXPECT_EQ(a.path(), t.root + "/Test.lock");
  struct stat st {};
  ASSERT_EQ(stat(a.path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(a.usable());
  ASSERT_TRUE(a.lock());
  ASSERT_TRUE(a.lock());  // recursive for its thread
  bool other = true;
  std::thread([&] { other = b.try_lock(); }).join();
  EXPECT_FALSE(other);
  a.unlock();
  // Two locks need two unlocks; after the first one the mutex is still held.
  std::thread([&] { other = b.try_lock(); }).join();
  EXPECT_FALSE(other);
  a.unlock();
  std::thread([&] {
    // A successful try is undone in the same thread, since ownership belongs to the thread that
    // took the mutex.
    other = b.try_lock();
    if (other) b.unlock();
  }).join();
  EXPECT_TRUE(other);

  // A holder in another process that dies without unlocking.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  if (child == 0) {
    qv::dev::NamedMutex c("Test", t.root);
    if (!c.lock()) _exit(1);
    (void)!write(ready[1], "x", 1);
    pause();
    _exit(0);
  }
  char x;
  // Blocks until the child reports that it holds the lock, so the failed try below does not depend
  // on timing.
  ASSERT_EQ(read(ready[0], &x, 1), 1);
  EXPECT_FALSE(b.try_lock());
  kill(child, SIGKILL);
  // Once the child is reaped its descriptors are closed and its lock is gone, so lock() can
  // succeed without any unlock from the holder.
  waitpid(child, nullptr, 0);
  EXPECT_TRUE(b.lock());
  b.unlock();
  close(ready[0]);
  close(ready[1]);

  // A name that would lead out of the folder gets no path, and the mutex reports itself unusable.
  qv::dev::NamedMutex bad("../escape", t.root);
  EXPECT_EQ(bad.path(), "");
  EXPECT_FALSE(bad.usable());
}

TEST(Random, Bytes) {
  uint8_t a[32] = {}, b[32] = {};
  ASSERT_TRUE(qv::dev::SecureRandom(a, sizeof a));
  ASSERT_TRUE(qv::dev::SecureRandom(b, sizeof b));
  // Two equal 32-byte draws have a chance of 1 in 2^256. Buffers left at their initial zeros would
  // be equal and fail here.
  EXPECT_NE(std::memcmp(a, b, sizeof a), 0);
}

}  // namespace
}  // namespace fpdtest
