#pragma once
// A simulated key behind the platform's HID interface, connected through the
// library's own exports.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "key_backends.h"
#include "sim_backends.h"
#include "tessik.h"

namespace keytest {

using sim::FromHex;
using sim::Hex;

class SimKey : public ::testing::Test {
 protected:
  void SetUp() override {
    hid.devices.push_back({&key});
    ASSERT_EQ(SKF_ConnectDev(const_cast<char*>("hid#sim/key0"), &dev), SAR_OK);
    key.clearLog();
  }
  void TearDown() override {
    SKF_DisConnectDev(dev);
    auto v = key.violations();
    EXPECT_TRUE(v.empty()) << v.front();
  }
  // The APDUs the key received since the log was cleared.
  std::vector<std::string> apdus() const {
    std::vector<std::string> out;
    for (auto& e : key.log()) out.push_back(Hex(e.apdu));
    return out;
  }
  std::string lastApdu() const {
    auto l = key.log();
    return l.empty() ? std::string() : Hex(l.back().apdu);
  }
  HAPPLICATION createApp(const char* name = "APP1", DWORD fileRights = SECURE_ANYONE_ACCOUNT) {
    HAPPLICATION app = nullptr;
    EXPECT_EQ(SKF_CreateApplication(dev, const_cast<char*>(name), const_cast<char*>("admin123"), 5,
                                    const_cast<char*>("user1234"), 3, fileRights, &app),
              SAR_OK);
    return app;
  }

  sim::KeyModel key;
  sim::KeySimHidBackend hid;
  sim::KeySimScsiBackend scsi;
  sim::ScopedBackends scoped{&hid, &scsi};
  DEVHANDLE dev = nullptr;
};

inline char* S(const char* s) { return const_cast<char*>(s); }

// A file of the test's own, removed when it goes.
struct TempFile {
  explicit TempFile(const std::vector<uint8_t>& bytes = {}) {
    char name[] = "/tmp/skfkey-XXXXXX";
    int fd = mkstemp(name);
    path = name;
    if (fd >= 0) {
      if (!bytes.empty()) (void)!write(fd, bytes.data(), bytes.size());
      close(fd);
    }
  }
  ~TempFile() { unlink(path.c_str()); }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  std::string path;
};

// Standard output of the openssl command line, the input given as a file.
inline std::vector<uint8_t> OpenSsl(const std::string& args, const std::vector<uint8_t>& input = {}) {
  TempFile in(input);
  std::string cmd = "openssl " + args + " < " + in.path + " 2>/dev/null";
  std::vector<uint8_t> out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    uint8_t buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.insert(out.end(), buf, buf + n);
    pclose(p);
  }
  return out;
}

// Bytes as the command line takes a key: hex digits without spaces.
inline std::string HexKey(const std::vector<uint8_t>& v) {
  std::string s;
  char b[3];
  for (uint8_t x : v) {
    std::snprintf(b, sizeof b, "%02x", x);
    s += b;
  }
  return s;
}

}  // namespace keytest
