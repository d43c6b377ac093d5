// Readers beside CD-ROM interfaces that this user cannot open, as an outside
// program on the shipped libraries sees them through the simulator build of
// the platform library: such an interface is passed over wherever it stands
// in the list; only interfaces that cannot be listed at all fail a search.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "wait_child.h"

namespace fpdtest {

using qvtest::WaitChild;

namespace {

namespace fs = std::filesystem;

struct Outcome {
  int count = -1;            // FP_GetDevNum
  int gbfp = 0;              // GBFP_Begin
  bool versionRead = false;  // wqGetDeviceVersion answered 0
  std::string text;          // with this text
};

// Runs the probe on a scenario of CD-ROM interfaces (the HID reader unplugged).
Outcome Probe(const std::string& cdrom) {
  char tmpl[] = "/tmp/qvcdrom-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  std::ofstream(dir + "/unplugged").put('\n');
  std::ofstream(dir + "/cdrom") << cdrom << '\n';
  const std::string out = dir + "/out";
  pid_t child = fork();
  if (child == 0) {
    int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || dup2(fd, 1) < 0) _exit(120);
    setenv("LD_LIBRARY_PATH", PLATFORM_SIM_DIR, 1);
    setenv("QV_FP_SIM_DIR", dir.c_str(), 1);
    execl(CDROM_SEARCH_PROBE, CDROM_SEARCH_PROBE, static_cast<char*>(nullptr));
    _exit(121);
  }
  Outcome o;
  const int rc = WaitChild(child, 120000);
  std::ifstream in(out);
  int version = 1;
  if (rc == 0 && in >> o.count >> o.gbfp >> version) {
    std::getline(in >> std::ws, o.text);
    o.versionRead = version == 0;
  }
  fs::remove_all(dir);
  EXPECT_EQ(rc, 0) << "the probe did not finish";
  return o;
}

TEST(CdRomSearch, InterfacesThatDoNotOpenArePassedOver) {
  const std::string ms = "Velomar FP MS V1.20", fallback = "FBR-640 V1.02";
  struct Case {
    const char* cdrom;
    Outcome want;
  } cases[] = {
      // The standard mass-storage reader: FP_GetDevNum and GBFP_Begin find it,
      // and wqGetDeviceVersion asks it.
      {"closed reader", {1, 1, true, ms}},
      {"reader closed", {1, 1, true, ms}},
      {"closed closed reader closed", {1, 1, true, ms}},
      // The fallback reader: the standard search finds no reader, the
      // fallback walk does.
      {"closed fallback", {0, 4097, true, fallback}},
      {"fallback closed", {0, 4097, true, fallback}},
      // Interfaces that cannot be listed: neither search finds a reader.
      {"unlisted reader fallback", {0, 4097, false, ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cdrom);
    const Outcome got = Probe(c.cdrom);
    EXPECT_EQ(got.count, c.want.count);
    EXPECT_EQ(got.gbfp, c.want.gbfp);
    EXPECT_EQ(got.versionRead, c.want.versionRead);
    // A failure's text is not looked at: with no reader the route may end at
    // a driver service.
    if (c.want.versionRead) {
      EXPECT_EQ(got.text, c.want.text);
    }
  }
}

}  // namespace
}  // namespace fpdtest
