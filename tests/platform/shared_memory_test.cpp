// The memory one user's processes share: a file of the user's own in a folder
// of the user's alone, cleared when it was left by an earlier boot.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "platform/shared_memory.h"

namespace {

namespace fs = std::filesystem;
using qv::dev::SharedMemory;

class SharedMemoryFile : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::path(::testing::TempDir()) / "qvshm-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string File(const char* name) const { return (dir_ / (std::string(name) + ".state")).string(); }
  fs::path dir_;
};

std::string Bytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

std::string BootId() {
  std::string id;
  std::getline(std::ifstream("/proc/sys/kernel/random/boot_id"), id);
  return id;
}

// Only a regular file of the user's own, with no other name and closed to
// others, in a folder closed to others, is ever mapped; anything else is
// refused and left as it was.
TEST_F(SharedMemoryFile, OnlyAFileOfTheUsersOwnIsUsed) {
  const uid_t other = static_cast<uid_t>(2000000000u + static_cast<unsigned>(::getpid()));
  const std::string target = File("target");
  std::ofstream(target) << "x";
  ::chmod(target.c_str(), 0600);
  const struct {
    const char* name;
    bool root;  // needs root to make
    bool usable;
  } cases[] = {
      {"new", false, true},
      {"made before", false, true},
      {"open to others", false, false},
      {"a link", false, false},
      {"a second name", false, false},
      {"a FIFO", false, false},
      {"another user's", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.root && ::geteuid() != 0) {
      std::cout << "skipped without root: " << c.name << "\n";
      continue;
    }
    const std::string name = std::string("case-") + std::to_string(&c - cases);
    const std::string path = File(name.c_str());
    const std::string n = c.name;
    if (n == "made before" || n == "open to others" || n == "another user's") {
      std::ofstream(path) << "";
      ASSERT_EQ(0, ::chmod(path.c_str(), n == "open to others" ? 0666 : 0600));
      if (n == "another user's") {
        ASSERT_EQ(0, ::chown(path.c_str(), other, static_cast<gid_t>(-1)));
      }
    }
    if (n == "a link") fs::create_symlink(target, path);
    if (n == "a second name") fs::create_hard_link(target, path);
    if (n == "a FIFO") {
      ASSERT_EQ(0, ::mkfifo(path.c_str(), 0600));
    }
    const std::string before = n == "a FIFO" ? "" : Bytes(path);
    SharedMemory m(name, 16, dir_.string());
    EXPECT_EQ(c.usable, m.data() != nullptr);
    if (c.usable) {
      struct stat st {};
      ASSERT_EQ(0, ::lstat(path.c_str(), &st));
      EXPECT_EQ(0600u, st.st_mode & 0777);
    } else if (n != "a FIFO") {
      EXPECT_EQ(before, Bytes(path));
    }
  }
  EXPECT_EQ("x", Bytes(target));
}

TEST_F(SharedMemoryFile, AFolderOpenToOthersIsRefused) {
  for (mode_t mode : {0755, 0770, 0707}) {
    ASSERT_EQ(0, ::chmod(dir_.c_str(), mode));
    SharedMemory m("state", 16, dir_.string());
    EXPECT_EQ(nullptr, m.data()) << std::oct << mode;
  }
  ASSERT_EQ(0, ::chmod(dir_.c_str(), 0700));
  fs::create_directory_symlink(dir_, dir_ / "link");
  SharedMemory linked("state", 16, (dir_ / "link").string());
  EXPECT_EQ(nullptr, linked.data());
  EXPECT_FALSE(fs::exists(File("state")));
}

// Within one boot the content is shared and kept after its processes end; a
// file left by an earlier boot (one in a home outlives a reboot), or never
// made whole, holds ids of processes that are gone, whose numbers may be
// taken by others now: it is cleared before use.
TEST_F(SharedMemoryFile, StateOfAnEarlierBootIsCleared) {
  const std::string boot = BootId();
  ASSERT_EQ(36u, boot.size());
  const std::string path = File("state");
  const auto Fill = [&] {
    SharedMemory m("state", 16, dir_.string());
    ASSERT_NE(nullptr, m.data());
    SharedMemory second("state", 16, dir_.string());
    ASSERT_NE(nullptr, second.data());
    std::memset(m.data(), 0xAB, 16);
    EXPECT_EQ(0xAB, static_cast<uint8_t*>(second.data())[15]);
  };
  const auto Kept = [&] {
    SharedMemory m("state", 16, dir_.string());
    if (!m.data()) return -1;
    const auto* p = static_cast<const uint8_t*>(m.data());
    int kept = 0;
    for (int i = 0; i < 16; ++i) kept += p[i] == 0xAB;
    return kept;
  };
  const struct {
    const char* name;
    int kept;
  } cases[] = {
      {"this boot's", 16},
      {"an earlier boot's", 0},
      {"never made whole", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(path);
    Fill();
    std::string bytes = Bytes(path);
    const std::string n = c.name;
    if (n == "an earlier boot's") {
      const size_t at = bytes.find(boot);
      ASSERT_NE(std::string::npos, at);
      bytes.replace(at, boot.size(), "00000000-0000-4000-8000-000000000000");
    }
    if (n == "never made whole") bytes.resize(SharedMemory::kHeaderSize / 2);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    EXPECT_EQ(c.kept, Kept());
    // Made this boot's now: what is written is kept again.
    Fill();
    EXPECT_EQ(16, Kept());
  }
}

}  // namespace
