// Device search, path classification, handles and the transport classes.
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "fixture.h"

namespace fpdtest {
namespace {

using dactyr::PathSlot;

// Sixteen path slots prefilled with 0xAB, so a byte that a search wrote can be told from one it
// left alone. A zero fill would not do, since a path's terminator is zero too.
struct Table {
  PathSlot slots[16];
  Table() { std::memset(slots, 0xAB, sizeof slots); }
  // Checks whole slots from index from upwards. The cast to uint8_t matters where plain char is
  // signed: 0xAB would then read as -85 and never compare equal.
  bool untouched(int from = 0) const {
    for (int i = from; i < 16; ++i)
      for (int k = 0; k < 260; ++k)
        if (static_cast<uint8_t>(slots[i][k]) != 0xAB) return false;
    return true;
  }
};

// The braces zero the whole descriptor, so serial and storage criteria stay unset until a test
// adds them.
DeviceSearchDesc HidDesc(uint16_t vid = 0x821B, uint16_t pid = 0x0202) {
  DeviceSearchDesc d{};
  d.hidVendorId = vid;
  d.hidProductId = pid;
  return d;
}

// The simulated backends are declared before scoped, which holds their addresses; members are
// destroyed in reverse order, so scoped goes first, while they still exist. The starting count of
// -1 lets a test tell "not written" from "none found".
class Search : public ::testing::Test {
 protected:
  sim::SimHidBackend hid;
  sim::SimScsiBackend scsi;
  sim::SimPortDirectory ports;
  sim::ScopedBackends scoped{&hid, &scsi, &ports};
  Table table;
  int count = -1;
};

TEST_F(Search, NullOrEmptyDescriptor) {
  EXPECT_EQ(dactyr::GetDevPath(nullptr, table.slots, &count), -1);
  EXPECT_EQ(dactyr::GetDevNum(nullptr, &count), -1);
  EXPECT_EQ(count, -1);
  // With a matching reader present, the zero count below can come only from the empty descriptor.
  // That descriptor is a valid request that succeeds with nothing found, unlike the null one.
  hid.add();
  DeviceSearchDesc zero{};
  EXPECT_EQ(dactyr::GetDevPath(&zero, table.slots, &count), 0);
  EXPECT_EQ(count, 0);
  EXPECT_TRUE(table.untouched());
}

TEST_F(Search, BlocksGoInWholeOrNotAtAll) {
  // These ten get the indices 0 to 9, which end up in their paths. The odd reader comes after them
  // at index 10, so it does not shift the numbers.
  for (int i = 0; i < 10; ++i) hid.add();
  hid.add().productId = 0x0101;  // another reader kind is not listed
  for (int i = 0; i < 10; ++i) scsi.devices.push_back({qv::dev::ScsiClass::CdRom, "Velomar Finger Captuer  0100"});
  DeviceSearchDesc d = HidDesc();
  std::strcpy(d.identity, "Velomar Finger Captuer  0100");
  ASSERT_EQ(dactyr::GetDevPath(&d, table.slots, &count), 0);
  // Ten HID readers and ten CD-ROMs make 20. The HID block takes slots 0 to 9, and the second
  // block of ten does not fit in the six left, so slots 10 to 15 keep their fill. The count can
  // therefore exceed the number of paths written.
  EXPECT_EQ(count, 20);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(std::string(table.slots[i]), "hid#sim/" + std::to_string(i));
  EXPECT_TRUE(table.untouched(10));
  EXPECT_EQ(dactyr::GetDevNum(&d, &count), 0);
  EXPECT_EQ(count, 20);

  // Seventeen of one kind: counted, none placed.
  for (int i = 0; i < 7; ++i) hid.add();
  // A fresh table is needed because the first one already holds ten paths.
  Table t2;
  ASSERT_EQ(dactyr::GetDevPath(&d, t2.slots, &count), 0);
  // 17 HID readers plus ten storage devices. The storage block is not placed either, although ten
  // paths would fit in an empty table.
  EXPECT_EQ(count, 27);
  EXPECT_TRUE(t2.untouched());
}

TEST_F(Search, UnreadableReportDescriptorIsNotListed) {
  hid.add().descriptorReadable = false;
  hid.add();
  DeviceSearchDesc d = HidDesc();
  ASSERT_EQ(dactyr::GetDevPath(&d, table.slots, &count), 0);
  EXPECT_EQ(count, 1);
  // Slots are packed, but a path keeps its device's own index: reader 1 lands in slot 0.
  EXPECT_STREQ(table.slots[0], "hid#sim/1");
}

// Ports matching the vendor and product ids come first with the -Virtual ending; the other ports
// follow by rising port number, whatever their order in the directory: 9, 3, 34 becomes 3, 9, 34.
// A port already listed as virtual is not repeated as plain. The long prefix is already there at
// COM9, but not at COM3.
TEST_F(Search, SerialPortsByKind) {
  ports.ports = {
      {"ttyUSB0 (COM33)", "USB\\VID_0483&PID_5740\\ttyUSB0", "/dev/null"},
      {"ttyS8 (COM9)", "ACPI\\PNP0501\\8", "/dev/null"},
      {"ttyS2 (COM3)", "ACPI\\PNP0501\\2", "/dev/null"},
      {"ttyUSB1 (COM34)", "USB\\VID_1A86&PID_7523\\ttyUSB1", "/dev/null"},
      {"ttyS0 (COM0)", "ACPI\\PNP0501\\0", "/dev/null"},  // no port number of 1 or more
      {"no number here", "USB\\VID_0483&PID_5740\\x", "/dev/null"},
  };
  DeviceSearchDesc d{};
  d.serialVendorId = 0x0483;
  d.serialProductId = 0x5740;
  d.includeSerial = 1;
  d.baud = 115200;
  ASSERT_EQ(dactyr::GetDevPath(&d, table.slots, &count), 0);
  ASSERT_EQ(count, 4);
  EXPECT_STREQ(table.slots[0], "\\\\.\\COM33-BAUD115200-Virtual");
  EXPECT_STREQ(table.slots[1], "COM3-BAUD115200");
  EXPECT_STREQ(table.slots[2], "\\\\.\\COM9-BAUD115200");
  EXPECT_STREQ(table.slots[3], "\\\\.\\COM34-BAUD115200");
  // The count counts every port as plain serial too.
  ASSERT_EQ(dactyr::GetDevNum(&d, &count), 0);
  // One virtual port plus four plain ones (33, 9, 3 and 34) gives 5, while the path search above
  // reports 4 because it lists COM33 once. A caller must not expect the two counts to agree.
  EXPECT_EQ(count, 5);
}

// The start of the path decides the class, and the -Virtual ending separates 2 from 3. Matching is
// case sensitive, so "HID#x" and "com3-baud9600" have no class, and neither has a bare device
// node.
TEST(Paths, Classification) {
  struct {
    const char* path;
    int transport;
  } cases[] = {{"hid#vid_821b&pid_0202#/dev/hidraw0", 0}, {"usbstor#cdrom#/dev/sg1", 1}, {"COM5-BAUD9600-Virtual", 2},
               {"\\\\.\\COM12-BAUD115200", 3},         {"/dev/ttyUSB0", -1},          {"com3-baud9600", -1},
               {"HID#x", -1}};
  for (auto& tc : cases) EXPECT_EQ(dactyr::ClassifyPath(tc.path), tc.transport) << tc.path;
  EXPECT_EQ(dactyr::ClassifyPath(nullptr), -1);
}

// ---- handles ----

TEST_F(Search, OpenRunsTheConnectCheck) {
  sim::HidReaderModel& m = hid.add();
  DeviceHandle* h = nullptr;
  ASSERT_EQ(dactyr::OpenHandle("hid#sim/0", &h), 0);
  ASSERT_EQ(m.log().size(), 1u);
  EXPECT_EQ(m.log()[0].frame, Bytes("88 00 00 01 00 08 09 00"));
  EXPECT_EQ(h->transport, 0);
  EXPECT_EQ(dactyr::CloseHandle(h), 0);
  EXPECT_EQ(dactyr::CloseHandle(h), -1);  // closed already: refused, not freed again
  EXPECT_EQ(dactyr::CloseHandle(nullptr), -1);

  // A nonzero confirmation makes the connect check fail. The result is -11, distinct from -10 for
  // a device that cannot be found and -1 for a path of no known class.
  m.confirmation[0x08] = 1;
  // A marker address that is compared but never dereferenced. It shows that a failed OpenHandle
  // leaves the caller's variable as it was, whereas OpenDevice sets it to null.
  DeviceHandle* untouched = reinterpret_cast<DeviceHandle*>(0x1);
  EXPECT_EQ(dactyr::OpenHandle("hid#sim/0", &untouched), -11);
  EXPECT_EQ(untouched, reinterpret_cast<DeviceHandle*>(0x1));
  EXPECT_EQ(dactyr::OpenHandle("nothing to see", &untouched), -1);
  EXPECT_EQ(dactyr::OpenHandle("hid#sim/9", &untouched), -10);  // no such device
  EXPECT_EQ(untouched, reinterpret_cast<DeviceHandle*>(0x1));

  // Report lengths that cannot be read do not keep a reader from opening.
  sim::HidReaderModel& blind = hid.add();
  blind.descriptorReadable = false;
  ASSERT_EQ(dactyr::OpenHandle("hid#sim/1", &h), 0);
  EXPECT_EQ(dactyr::CloseHandle(h), 0);
}

TEST_F(Search, OpenDeviceTakesTheFirstStandardReader) {
  // The variable must start as null or as a handle, because OpenDevice closes what it finds there.
  DeviceHandle* h = nullptr;
  EXPECT_EQ(dactyr::OpenDevice(&h), -1);
  sim::HidReaderModel& m = hid.add();
  ASSERT_EQ(dactyr::OpenDevice(&h), 0);
  ASSERT_NE(h, nullptr);
  // An open handle in the variable is closed first, even when the new open fails.
  DeviceHandle* old = h;
  m.confirmation[0x08] = 1;
  // A reader was found but failed its connect check, hence -2; with no reader at all the result
  // was -1.
  EXPECT_EQ(dactyr::OpenDevice(&h), -2);
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(dactyr::CloseHandle(old), -1);
}

TEST_F(Search, StorageReaderOpens) {
  scsi.devices.push_back({qv::dev::ScsiClass::Disk, "Velomar Finger Captuer  0100"});
  DeviceHandle* h = nullptr;
  ASSERT_EQ(dactyr::OpenDevice(&h), 0);
  EXPECT_EQ(h->transport, 1);
  EXPECT_EQ(dactyr::CloseHandle(h), 0);
  scsi.devices[0].openable = false;
  EXPECT_EQ(dactyr::OpenHandle("usbstor#sim/0", &h), -1);
}

// Reads n bytes from a descriptor, waiting at most a second in all.
std::string ReadLine(int fd, size_t n) {
  std::string out;
  // A hundred waits of 10 ms bound the total to about a second. On timeout the text comes back
  // short, so the caller's comparison fails instead of the test hanging.
  for (int k = 0; k < 100 && out.size() < n; ++k) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 10) != 1) continue;
    char buf[64];
    // Asking for no more than is still missing leaves later bytes on the line for the next call.
    ssize_t r = read(fd, buf, std::min(sizeof buf, n - out.size()));
    if (r > 0) out.append(buf, static_cast<size_t>(r));
  }
  return out;
}

// Stands a pseudo-terminal in for a serial port: the library opens the slave side as COM3, and the
// test plays the device on the master side.
class SerialPty : public Search {
 protected:
  void SetUp() override {
    master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    ports.ports = {{"pts (COM3)", "USB\\VID_0483&PID_5740\\0", ptsname(master)}};
  }
  void TearDown() override {
    // The descriptor is -1 when setup failed early or when a test has closed the master itself.
    if (master >= 0) close(master);
  }
  int master = -1;
};

TEST_F(SerialPty, OpensExclusivelyAtTheBaudOfThePath) {
  DeviceHandle* h = nullptr;
  ASSERT_EQ(dactyr::OpenHandle("COM3-BAUD115200", &h), 0);
  EXPECT_EQ(h->transport, 3);
  termios t{};
  // On Linux the master reports the settings of the terminal pair, so the baud set by the library
  // on the slave can be read here.
  ASSERT_EQ(tcgetattr(master, &t), 0);
  EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B115200));
  DeviceHandle* second = nullptr;
  EXPECT_EQ(dactyr::OpenHandle("COM3-BAUD115200", &second), -1);
  EXPECT_EQ(dactyr::OpenHandle("COM4-BAUD115200", &second), -1);  // not in the port directory
  EXPECT_EQ(dactyr::CloseHandle(h), 0);
  ASSERT_EQ(dactyr::OpenHandle("COM3-BAUD9600-Virtual", &h), 0);
  EXPECT_EQ(h->transport, 2);
  ASSERT_EQ(tcgetattr(master, &t), 0);
  EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B9600));
  EXPECT_EQ(dactyr::CloseHandle(h), 0);
}

TEST_F(SerialPty, PortReads) {
  dactyr::CComPort port;
  ASSERT_EQ(port.openPort("COM3", 115200), 0);
  EXPECT_EQ(port.waitForInput(60), 1);
  // The literal is split because a hex escape takes every hex digit that follows, and a, b and c
  // are hex digits.
  ASSERT_EQ(write(master, "\x02" "abc", 4), 4);
  EXPECT_EQ(port.waitForInput(1000), 0);
  char buf[8] = {};
  int got = 0;
  ASSERT_EQ(port.readBlocking(4, buf, &got), 0);
  EXPECT_EQ(got, 4);
  EXPECT_EQ(std::string(buf + 1, 3), "abc");
  // A request frame in its character form: version (9) without data, then
  // one with data bytes 0x5A 0x0F. (Each send purges what the line still holds.)
  ASSERT_EQ(port.writeFrame(9, nullptr, 0), 0);
  // Each byte travels as two characters, 0x30 plus the nibble, between 0x02 and 0x03. The last
  // pair is the XOR of the bytes before it: 04 ^ 09 = 0D, sent as "0=".
  EXPECT_EQ(ReadLine(master, 16), "\x02" "0004090000000=" "\x03");
  ASSERT_EQ(port.writeFrame(16, "\x5A\x0F", 2), 0);
  // The data bytes 5A 0F become "5:0?", and the 04 of the empty frame grows by the two data bytes
  // to 06. Checksum: 06 ^ 10 ^ 5A ^ 0F = 43.
  EXPECT_EQ(ReadLine(master, 20), "\x02" "0006100000005:0?43" "\x03");
  // A line that is gone ends an overlapped read with 11 and closes the port.
  close(master);
  // Stops TearDown from closing the same number again, which might by then belong to another
  // descriptor.
  master = -1;
  EXPECT_EQ(port.readOverlapped(buf, 4, &got), 11);
  EXPECT_FALSE(port.isOpen());
}

// ---- transport classes ----

class HidTransport : public SimReader {};

TEST_F(HidTransport, ReportWriteAndReadRules) {
  auto& t = dactyr::Lib().hid;
  auto* dh = static_cast<dactyr::DriverHandle*>(handle->device);
  uint8_t data[65] = {0x88};
  // 64 data bytes fill a 65-byte report; 65 are refused before any I/O.
  EXPECT_EQ(t.writeReport(dh, data, 65, 1000), -3);
  EXPECT_TRUE(model->log().empty());
  EXPECT_EQ(t.writeReport(nullptr, data, 4, 1000), -2);
  model->writeFails = true;
  EXPECT_EQ(t.writeReport(dh, data, 64, 1000), -2);
  model->writeFails = false;
  // A nonzero start shows that even a read refused for its null handle resets the length to 0.
  int n = 7;
  uint8_t buf[64];
  EXPECT_EQ(t.readReport(nullptr, buf, &n, 10), -10);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(t.readReport(dh, buf, &n, 20), -3);
  EXPECT_EQ(t.inputReportLength, 65);

  // Report lengths too small for a frame, or too large for the frame
  // buffers, count as unreadable: the open says -4 and nothing changes.
  for (int length : {8, 15, 4097}) {
    hid.add().reportLength = length;
    dactyr::DriverHandle* odd = nullptr;
    EXPECT_EQ(t.openDevice(("hid#sim/" + std::to_string(hid.count() - 1)).c_str(), &odd), -4) << length;
    // Despite the -4 a handle is returned, and the caller has to close it. The report length of 65
    // from the earlier reader stays in force.
    ASSERT_NE(odd, nullptr);
    EXPECT_EQ(t.inputReportLength, 65);
    EXPECT_EQ(t.closeDevice(odd), 0);
  }
}

class Storage : public ::testing::Test {
 protected:
  dactyr::DriverHandle* open(size_t i) {
    dactyr::DriverHandle* h = nullptr;
    EXPECT_EQ(usb.openDevice(("usbstor#sim/" + std::to_string(i)).c_str(), &h), 0);
    return h;
  }
  sim::SimScsiBackend scsi;
  sim::ScopedBackends scoped{nullptr, &scsi};
  dactyr::CUsbBase usb;
};

TEST_F(Storage, SearchPlacesCdRomsBeforeDisks) {
  const char* id = "Velomar Finger Captuer  0100";
  scsi.devices.push_back({qv::dev::ScsiClass::Disk, id});
  for (int i = 0; i < 3; ++i) scsi.devices.push_back({qv::dev::ScsiClass::CdRom, id});
  scsi.devices.push_back({qv::dev::ScsiClass::Disk, id});
  scsi.devices.push_back({qv::dev::ScsiClass::CdRom, "Other    Reader          0100"});
  PathSlot paths[16] = {};
  int count = 0;
  EXPECT_EQ(usb.findDevices(id, &count, paths), 5);
  // Among the matches, devices 1 to 3 are CD-ROMs and 0 and 4 are disks; device 5 has another
  // identity and drops out.
  const char* want[] = {"usbstor#sim/1", "usbstor#sim/2", "usbstor#sim/3", "usbstor#sim/0", "usbstor#sim/4"};
  for (int i = 0; i < 5; ++i) EXPECT_STREQ(paths[i], want[i]);
  // The INQUIRY asked for exactly: 12 00 00 00 24 00.
  EXPECT_EQ(scsi.devices[0].cdbs.at(0), Bytes("12 00 00 00 24 00"));

  // Seventeen CD-ROM interfaces: none of them placed, the disks still are.
  for (int i = 0; i < 14; ++i) scsi.devices.push_back({qv::dev::ScsiClass::CdRom, id});
  // 3 + 14 = 17 CD-ROMs exceed the 16 slots. The result here counts placed paths, so it is 2 and
  // not 19.
  EXPECT_EQ(usb.findDevices(id, &count, paths), 2);
  // An interface that does not open is passed over: the disk behind it is placed.
  scsi.devices[0].openable = false;
  EXPECT_EQ(usb.findDevices(id, &count, paths), 1);
  EXPECT_STREQ(paths[0], "usbstor#sim/4");
  // Interfaces that cannot be listed at all give no entry.
  scsi.walkFails = true;
  EXPECT_EQ(usb.findDevices(id, &count, paths), 0);
  scsi.walkFails = false;
  // An identity longer than the INQUIRY fields never matches.
  std::string longer = std::string(id) + "X";
  scsi.devices[0].openable = true;
  EXPECT_EQ(usb.findDevices(longer.c_str(), &count, paths), 0);
}

TEST_F(Storage, VendorCommandsAndRetries) {
  scsi.devices.push_back({qv::dev::ScsiClass::CdRom, "x"});
  dactyr::DriverHandle* h = open(0);
  auto& dev = scsi.devices[0];
  const uint8_t block[12] = {0x55, 0xAA, 1, 0, 0, 0x72};
  EXPECT_EQ(usb.writeData(h, block, 0, 1000), -1);
  EXPECT_TRUE(dev.cdbs.empty());
  dev.crcFailures = 3;  // transfer errors are tried again
  EXPECT_EQ(usb.writeData(h, block, 12, 1000), 0);
  // Three failed transfers and the one that succeeds: every attempt sends the command again.
  EXPECT_EQ(dev.cdbs.size(), 4u);
  EXPECT_EQ(dev.cdbs.back(), Bytes("EF FE 00 00 00 00 00 0C 00 00"));
  EXPECT_EQ(dev.received, std::vector<uint8_t>(block, block + 12));
  dev.sendFails = true;
  EXPECT_EQ(usb.writeData(h, block, 12, 1000), -2);
  dev.sendFails = false;
  dev.crcFailures = 100;
  EXPECT_EQ(usb.writeData(h, block, 12, 1000), -3);

  uint8_t buf[300];
  int n = 300;
  EXPECT_EQ(usb.readData(h, buf, &n, -1), -1);
  EXPECT_EQ(usb.readData(h, buf, &n, 30), -2);  // one byte is no answer
  dev.answer = {1};
  // The length is both input and output, capacity going in and bytes received coming out, so it is
  // set again before each read.
  n = 300;
  EXPECT_EQ(usb.readData(h, buf, &n, 30), -2);
  dev.answer = {0x55, 0xAA, 1, 0, 0, 0x30};
  n = 300;
  ASSERT_EQ(usb.readData(h, buf, &n, 1000), 0);
  EXPECT_EQ(n, 6);
  // The capacity travels low byte first: 300 is 0x012C, sent as 2C 01. The write command above
  // carries its 12 bytes the same way, as 0C 00.
  EXPECT_EQ(dev.cdbs.back(), Bytes("EF FF 00 00 00 00 00 2C 01 00"));
  EXPECT_EQ(usb.closeDevice(h), 0);
}

TEST(LastImage, ConcurrentUploadsNeverTearACopy) {
  dactyr::LastImageStore store;
  std::vector<std::thread> threads;
  std::atomic<int> torn{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      // Each thread fills its image with its own number, so a copy mixed from two uploads would
      // hold more than one value.
      std::vector<uint8_t> img(92160, static_cast<uint8_t>(t));
      for (int i = 0; i < 200; ++i) {
        store.replace(img.data(), img.size());
        auto c = store.copy();
        // An empty copy is no error: another thread may call clear between this thread's replace
        // and copy.
        if (!c.empty() && (c.size() != img.size() || std::count(c.begin(), c.end(), c[0]) != 92160)) ++torn;
        if (i % 50 == 0) store.clear();
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(torn, 0);
}

}  // namespace
}  // namespace fpdtest
