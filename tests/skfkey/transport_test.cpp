// HID packets and SCSI command blocks of the exchange, key search, name lists
// and connecting.
#include <cstring>

#include "apdu.h"
#include "fixture.h"
#include "transport.h"

namespace {

using namespace keytest;
using tessik::KeyChannel;
using tessik::KeyDevice;
using tessik::KeyExchange;

// One simulated key stands behind both backends, so a test chooses the route by the list it fills,
// hid.devices or scsi.devices, and reads what arrived from key.log() either way.
class Exchange : public ::testing::Test {
 protected:
  // Clears the log once connected, so a test counts only the commands it sends itself. The check
  // is an EXPECT because a function that returns a value cannot use ASSERT; a failed connection
  // therefore hands the caller whatever d holds.
  std::shared_ptr<KeyDevice> connect(const char* path) {
    std::shared_ptr<KeyDevice> d;
    EXPECT_EQ(tessik::ConnectKey(path, &d), SAR_OK);
    key.clearLog();
    return d;
  }
  // Sends bytes and returns the result; the answer lands in answer.
  tessik::Rc send(KeyDevice* d, const std::vector<uint8_t>& cmd, uint16_t want = 65535, int recvMs = 5000) {
    // answerLength works in both directions: it goes in as the most the caller accepts and comes
    // back as the answer's length. The buffer has 65535 bytes, the largest value a uint16_t can
    // hold, so no value of want can exceed it. After a failure answer is left empty, so a test
    // cannot compare bytes of a refused answer.
    KeyChannel ch;
    answer.assign(65535, 0);
    answerLength = want;
    tessik::Rc rc = KeyExchange(ch, d, cmd.data(), cmd.size(), 5000, answer.data(), &answerLength, recvMs);
    answer.resize(rc == SAR_OK ? answerLength : 0);
    return rc;
  }

  sim::KeyModel key;
  sim::KeySimHidBackend hid;
  sim::KeySimScsiBackend scsi;
  // Declared after the two backends it points to: members are destroyed in reverse order, so it
  // goes before they do.
  sim::ScopedBackends scoped{&hid, &scsi};
  std::vector<uint8_t> answer;
  uint16_t answerLength = 0;
};

// Six bytes of each report are overhead: report id, lead byte, sequence and length. A 65-byte
// report thus carries 59 data bytes, and 120 bytes split into 59 + 59 + 2. The last packet has
// sequence 0xFFFF instead of its number, even when it is the only one. A command of exactly 59
// bytes fills one packet and is not followed by an empty one, while 60 bytes need a second.
TEST_F(Exchange, CommandTravelsInPacketsOfTheReportLength) {
  struct Case {
    uint16_t reportLength;
    size_t commandLength;
    std::vector<std::pair<uint16_t, size_t>> packets;  // sequence, data bytes
  } cases[] = {
      {65, 120, {{0, 59}, {1, 59}, {0xFFFF, 2}}},
      {65, 59, {{0xFFFF, 59}}},
      {65, 60, {{0, 59}, {0xFFFF, 1}}},
      {33, 60, {{0, 27}, {1, 27}, {0xFFFF, 6}}},
      {129, 4, {{0xFFFF, 4}}},
  };
  hid.devices.push_back({&key});
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.reportLength) + "/" + std::to_string(c.commandLength));
    // Set before connecting, and every case connects anew, so a length read while connecting is
    // already this case's own.
    key.reportLength = c.reportLength;
    auto d = connect("hid#sim/key0");
    std::vector<uint8_t> cmd(c.commandLength);
    // Counting bytes are all different up to the longest case, 120, so a chunk that is swapped,
    // repeated or dropped shows in the comparison.
    for (size_t i = 0; i < cmd.size(); ++i) cmd[i] = static_cast<uint8_t>(i);
    // The result is ignored: these bytes are no meaningful command, and only the packets that
    // reached the key matter here.
    send(d.get(), cmd);
    auto log = key.log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].apdu, cmd);
    ASSERT_EQ(log[0].packets.size(), c.packets.size());
    for (size_t i = 0; i < c.packets.size(); ++i) {
      const auto& p = log[0].packets[i];
      ASSERT_EQ(p.size(), c.reportLength);  // report id and inputReportLength - 1 bytes
      EXPECT_EQ(p[0], 0);
      EXPECT_EQ(p[1], 0x99);
      // Sequence and length are little-endian, so 59 data bytes read 3B 00 at offsets 4 and 5.
      EXPECT_EQ(p[2] | p[3] << 8, c.packets[i].first);
      EXPECT_EQ(size_t(p[4] | p[5] << 8), c.packets[i].second);
      for (size_t k = 6 + c.packets[i].second; k < p.size(); ++k) ASSERT_EQ(p[k], 0) << "padding byte " << k;
    }
    EXPECT_EQ(log[0].sendTimeoutMs, 5000);
    EXPECT_EQ(log[0].recvTimeoutMs, 5000);
  }
}

// Pins the limit from both sides. 4096 bytes go through and leave one log entry; 4097 are refused,
// and the entry count staying at 1 shows that nothing was sent.
TEST_F(Exchange, CommandsOver4096BytesNeverLeaveTheHost) {
  hid.devices.push_back({&key});
  auto d = connect("hid#sim/key0");
  std::vector<uint8_t> cmd = FromHex("80 F1 00 00");
  cmd.resize(4096);
  EXPECT_EQ(send(d.get(), cmd), SAR_OK);  // the key answers 6700: the exchange itself worked
  EXPECT_EQ(key.log().size(), 1u);
  cmd.resize(4097);
  EXPECT_EQ(send(d.get(), cmd), SAR_INDATALENERR);
  EXPECT_EQ(key.log().size(), 1u);
}

// Each case turns on one fault and expects its result code, then switches it off and repeats the
// same command on the same connection. That second exchange catches packets a fault left behind,
// which would otherwise be taken for the next answer.
TEST_F(Exchange, MalformedAnswersAreRefused) {
  struct Case {
    const char* name;
    sim::KeyHidFaults faults;
    tessik::Rc rc;
  } cases[] = {
      {"lead byte", {.wrongLead = true}, SAR_FAIL},
      {"first packet sequence 1", {.firstSeqOne = true}, SAR_FAIL},
      {"length past the report", {.lengthPastReport = true}, SAR_FAIL},
      {"never ending", {.endless = 3000}, SAR_FAIL},
      {"no answer", {.dropAnswer = true}, tessik::kRcHidTimeout},
      {"short report", {.shortReport = true}, tessik::kRcHidShortReport},
      {"write fails", {.writeFails = true}, SAR_FAIL},
  };
  hid.devices.push_back({&key});
  auto d = connect("hid#sim/key0");
  auto cmd = FromHex("80 22 00 00 00 00 00");
  // With this one application the good answer is fixed: the name 41 00, a closing 00 and the
  // status 9000 with its low byte first, together 41 00 00 00 90.
  key.apps["A"] = {};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    key.hid = c.faults;
    EXPECT_EQ(send(d.get(), cmd), c.rc);
    key.hid = {};
    // Whatever the fault left queued is drained: the next exchange is clean.
    ASSERT_EQ(send(d.get(), cmd), SAR_OK);
    EXPECT_EQ(Hex(answer), "41 00 00 00 90");
  }
}

TEST_F(Exchange, AnswerLongerThanTheCallerWantsIsRefused) {
  hid.devices.push_back({&key});
  auto d = connect("hid#sim/key0");
  // answerFor supplies the whole answer, status bytes included, so the limit under test is 200 and
  // not 202.
  key.answerFor[0x4E] = std::vector<uint8_t>(200, 0x11);
  EXPECT_EQ(send(d.get(), FromHex("80 4E 00 00 00 00 00"), 199), SAR_FAIL);
  EXPECT_EQ(send(d.get(), FromHex("80 4E 00 00 00 00 00"), 200), SAR_OK);
  EXPECT_EQ(answer.size(), 200u);
}

TEST_F(Exchange, StaleInputIsDrainedBeforeACommand) {
  hid.devices.push_back({&key});
  auto d = connect("hid#sim/key0");
  // Injected after connecting, so the exchange itself has to remove it; anything done while
  // connecting comes too early to help.
  key.injectStaleAnswer(hid.opened());
  ASSERT_EQ(send(d.get(), FromHex("80 FF 00 00")), SAR_OK);  // a command the key does not know
  EXPECT_EQ(Hex(answer), "00 6D");  // this command's own answer, not the stale DE AD 00 90
}

TEST_F(Exchange, CdRomKeyCarriesTheExchangeOverScsi) {
  struct Case {
    const char* name;
    int crcFailures;
    bool sendFails;
    int busyPolls;
    bool neverReady;
    tessik::Rc rc;
  } cases[] = {
      {"plain", 0, false, 0, false, SAR_OK},
      {"transfer errors retried", 5, false, 0, false, SAR_OK},
      {"busy key polled", 0, false, 4, false, SAR_OK},
      {"send fails", 0, true, 0, false, SAR_FAIL},
      {"never ready", 0, false, 0, true, SAR_FAIL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The device is rebuilt for each case, so fault settings and the receive counter start afresh.
    scsi.devices.clear();
    scsi.devices.emplace_back(&key);
    auto d = connect("usbstor#sim/key0");
    ASSERT_TRUE(d && d->scsi && !d->hid);
    // This reference stays valid only while the vector is unchanged; the next round clears the
    // vector and takes a new one.
    auto& s = scsi.devices[0];
    s.crcFailures = c.crcFailures;
    s.sendFails = c.sendFails;
    s.busyPolls = c.busyPolls;
    s.neverReady = c.neverReady;
    key.apps["A"] = {};
    // A receive limit of 50 ms replaces the default 5000, so the key that never gets ready does
    // not have to hold the test up for seconds.
    EXPECT_EQ(send(d.get(), FromHex("80 22 00 00 00 00 00"), 65535, 50), c.rc);
    if (c.rc != SAR_OK) continue;
    EXPECT_EQ(Hex(answer), "41 00 00 00 90");
    auto log = key.log();
    // One entry is required even after five transfer errors: the retries must not make the key run
    // the command again.
    ASSERT_EQ(log.size(), 1u);
    // The command's length sits in byte 7 of the ten-byte block: 80 22 and five zeros make 07.
    EXPECT_EQ(Hex(log[0].cdb), "D1 00 00 00 00 00 00 07 00 00");
    // Every busy poll costs a receive and the answer one more, so four polls need at least five. A
    // lower bound leaves room for further receives.
    EXPECT_GE(s.receives, 1 + c.busyPolls);
  }
}

// The compared text ends with the last digit of 7400: 8 characters for the padded first field, 11
// for "Touch Safe " and 4 digits make 23. An X in place of the last digit is character 23 and
// counts; an X right after it does not.
TEST_F(Exchange, ScsiSearchComparesTwentyThreeCharacters) {
  struct Case {
    const char* identity;
    bool found;
  } cases[] = {
      {"KDW     Touch Safe 7400 1.00", true},
      {"KDW     Touch Safe 7400X1.00", true},  // the 24th character is not compared
      {"KDW     Touch Safe 740X 1.00", false},
      {"KDW     Other Key  7400 1.00", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.identity);
    scsi.devices.clear();
    scsi.devices.emplace_back(&key, qv::dev::ScsiClass::CdRom, c.identity);
    EXPECT_EQ(tessik::FindScsiKeys().size(), c.found ? 1u : 0u);
  }
  scsi.devices.clear();
  scsi.devices.emplace_back(&key, qv::dev::ScsiClass::Disk);
  EXPECT_TRUE(tessik::FindScsiKeys().empty());  // CD-ROM interfaces only
  scsi.devices.clear();
  // One more than the limit empties the whole result; it is not cut down to the first 16.
  for (int i = 0; i < 17; ++i) scsi.devices.emplace_back(&key);
  EXPECT_TRUE(tessik::FindScsiKeys().empty());  // more than 16: none placed
}

// An interface that does not open must neither end the search nor shift the numbering of those
// after it. A failure to list the interfaces yields an empty result, and connecting by an
// otherwise right path then fails too.
TEST_F(Exchange, ScsiSearchPassesOverInterfacesThatDoNotOpen) {
  struct Case {
    const char* name;
    std::vector<bool> keyAt;  // per CD-ROM interface: the key, or one that does not open
    bool walkFails;
    bool found;
  } cases[] = {
      {"closed before the key", {false, true}, false, true},
      {"closed after the key", {true, false}, false, true},
      {"the key between two closed", {false, true, false}, false, true},
      {"interfaces cannot be listed", {true}, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    scsi.devices.clear();
    std::string keyPath;
    for (bool isKey : c.keyAt) {
      // The path number is the interface's index, so it is taken from the size before the element
      // is added: {false, true} gives key1.
      if (isKey) keyPath = "usbstor#sim/key" + std::to_string(scsi.devices.size());
      scsi.devices.emplace_back(&key);
      scsi.devices.back().openable = isKey;
    }
    scsi.walkFails = c.walkFails;
    EXPECT_EQ(tessik::FindScsiKeys(), c.found ? std::vector<std::string>{keyPath} : std::vector<std::string>{});
    DEVHANDLE h = nullptr;
    EXPECT_EQ(SKF_ConnectDev(S(keyPath.c_str()), &h), c.found ? SAR_OK : SAR_FAIL);
    // h stays null where connecting is expected to fail, so only an opened key is closed.
    if (h) {
      EXPECT_EQ(SKF_DisConnectDev(h), SAR_OK);
    }
  }
  scsi.walkFails = false;
}

TEST_F(Exchange, EnumDevJoinsTheHidAndScsiLists) {
  ULONG size = 0;
  EXPECT_EQ(SKF_EnumDev(TRUE, nullptr, &size), SAR_FAIL);  // no key at all
  hid.devices.push_back({&key});
  hid.devices.push_back({&key, 0x1234, 0x3830});  // another product: not a key
  scsi.devices.emplace_back(&key);
  // The length is given because the text contains zero bytes, and a plain C string would stop at
  // the first. 12 + 1 and 16 + 1 for the two names plus one closing zero make 31.
  const std::string joined("hid#sim/key0\0usbstor#sim/key0\0\0", 31);
  ASSERT_EQ(SKF_EnumDev(TRUE, nullptr, &size), SAR_OK);
  EXPECT_EQ(size, joined.size());
  std::vector<char> list(joined.size(), 'x');
  // One byte short, 30 instead of 31: the call must refuse and leave the list untouched, which the
  // 'x' filling shows.
  size = static_cast<ULONG>(list.size() - 1);
  EXPECT_EQ(SKF_EnumDev(TRUE, list.data(), &size), SAR_BUFFER_TOO_SMALL);
  EXPECT_EQ(list[0], 'x');
  size = static_cast<ULONG>(list.size());  // exactly the joined length is enough
  ASSERT_EQ(SKF_EnumDev(TRUE, list.data(), &size), SAR_OK);
  EXPECT_EQ(std::string(list.begin(), list.end()), joined);
}

// Each name takes its length plus a zero, and one more zero closes the list. Sixteen names of 259
// characters need 16 * 260 + 1 = 4161 bytes and fit; a seventeenth makes 4421 and is refused. An
// empty list has no closing zero at all.
TEST_F(Exchange, NameListsKeepToTheirArea) {
  std::vector<char> out;
  EXPECT_EQ(tessik::BuildNameList({}, &out), SAR_OK);
  EXPECT_TRUE(out.empty());
  std::vector<std::string> paths(16, std::string(259, 'p'));
  EXPECT_EQ(tessik::BuildNameList(paths, &out), SAR_OK);
  EXPECT_EQ(out.size(), 16u * 260 + 1);
  paths.push_back(std::string(259, 'q'));  // would run past the 4177-byte area
  EXPECT_EQ(tessik::BuildNameList(paths, &out), SAR_FAIL);
}

TEST_F(Exchange, ConnectOpensOnlyKeysTheSearchFinds) {
  DEVHANDLE h = nullptr;
  EXPECT_EQ(SKF_ConnectDev(S("hid#sim/key0"), &h), SAR_FAIL);  // no key present
  hid.devices.push_back({&key});
  hid.devices.push_back({&key, 0x1234, 0x5678});
  // key1 is plugged in but has another product's ids, key9 does not exist, /dev/null is a real
  // path the search never returns, and no SCSI device is present. Each must fail and leave h null.
  for (const char* path : {"hid#sim/key1", "hid#sim/key9", "/dev/null", "usbstor#sim/key0", ""}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(SKF_ConnectDev(S(path), &h), SAR_FAIL);
    EXPECT_EQ(h, nullptr);
  }
  EXPECT_EQ(SKF_ConnectDev(nullptr, &h), SAR_FAIL);
  ASSERT_EQ(SKF_ConnectDev(S("hid#sim/key0"), &h), SAR_OK);
  EXPECT_NE(h, nullptr);
  EXPECT_EQ(SKF_DisConnectDev(h), SAR_OK);
  EXPECT_EQ(SKF_DisConnectDev(h), SAR_OK);  // a second close closes nothing
  EXPECT_EQ(SKF_DisConnectDev(nullptr), SAR_OK);
}

}  // namespace
