/*
 * Checks the file helpers of platform/files.h against real files, folders, links and a FIFO made
 * under a temporary folder. Most tests share a fixture that gives each one an empty folder and
 * removes it afterwards, so no test sees another's files. The reading and logging tests run tables
 * of cases through one loop, which compares both the outcome and the exact bytes. The library
 * loading test needs no folder and stands outside the fixture.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/files.h"

namespace {

namespace fs = std::filesystem;
using qv::fs::ReadStatus;

class Files : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running side by side apart; clearing the folder first
    // drops what an earlier process with the same id may have left.
    root_ = fs::path(::testing::TempDir()) / ("files_test." + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }
  std::string Write(const char* name, const std::string& content, fs::perms mode = fs::perms(0644)) {
    fs::path p = root_ / name;
    std::ofstream(p, std::ios::binary) << content;
    // The mode is set after the file exists, because a umask such as 022 would turn a requested
    // 0666 into 0644 at creation.
    fs::permissions(p, mode);
    return p.string();
  }
  fs::path root_;
};

TEST_F(Files, OnlyBoundedRegularFilesAreRead) {
  std::string plain = Write("plain", "hello");
  fs::create_symlink(plain, root_ / "link");
  // Nothing ever opens this FIFO for writing, so a plain blocking open for reading would hang the
  // test.
  ASSERT_EQ(0, ::mkfifo((root_ / "fifo").c_str(), 0600));
  struct Case {
    const char* name;
    std::string path;
    // The bound is inclusive: "hello" is read with 5 and refused with 4.
    size_t max;
    unsigned flags;
    ReadStatus status;
    std::string content;
  } cases[] = {
      {"regular", plain, 5, 0, ReadStatus::kOk, "hello"},
      {"empty", Write("empty", ""), 5, 0, ReadStatus::kOk, ""},
      {"one byte over", plain, 4, 0, ReadStatus::kTooLarge, ""},
      {"missing", (root_ / "none").string(), 5, 0, ReadStatus::kMissing, ""},
      {"folder", root_.string(), 5, 0, ReadStatus::kNotRegular, ""},
      {"FIFO, without blocking", (root_ / "fifo").string(), 5, 0, ReadStatus::kNotRegular, ""},
      {"link followed", (root_ / "link").string(), 5, 0, ReadStatus::kOk, "hello"},
      {"link refused", (root_ / "link").string(), 5, qv::fs::kNoFollow, ReadStatus::kNotRegular, ""},
      {"trusted", plain, 5, qv::fs::kTrusted, ReadStatus::kOk, "hello"},
      {"writable by others", Write("open", "x", fs::perms(0666)), 5, qv::fs::kTrusted, ReadStatus::kUntrusted, ""},
      {"writable by the group", Write("group", "x", fs::perms(0664)), 5, qv::fs::kTrusted, ReadStatus::kUntrusted, ""},
  };
  for (const auto& c : cases) {
    // Starting with three bytes shows that every outcome replaces the buffer: a refused or empty
    // file must leave it empty.
    std::vector<uint8_t> out = {1, 2, 3};
    EXPECT_EQ(c.status, qv::fs::ReadRegularFile(c.path, c.max, out, c.flags)) << c.name;
    EXPECT_EQ(c.content, std::string(out.begin(), out.end())) << c.name;
  }
}

TEST_F(Files, PrivateDirectoryIsMadeAndOnlyARealUnsharedFolderWillDo) {
  fs::path made = root_ / "made";
  ASSERT_TRUE(qv::fs::PrivateDirectory(made.string()));
  EXPECT_EQ(fs::perms(0700), fs::status(made).permissions() & fs::perms::mask);
  EXPECT_TRUE(qv::fs::PrivateDirectory(made.string()));

  fs::create_directories(root_ / "shared");
  fs::permissions(root_ / "shared", fs::perms(0777));
  // The link leads to the folder accepted above, so only its being a link can be the reason for
  // refusal.
  fs::create_directory_symlink(made, root_ / "link");
  Write("file", "x");
  for (const char* name : {"shared", "link", "file"}) EXPECT_FALSE(qv::fs::PrivateDirectory((root_ / name).string())) << name;
  EXPECT_FALSE(qv::fs::PrivateDirectory(""));
}

// The note is written once, in place of the first line that does not fit,
// and nothing follows it: not for another object on the file, and not for a
// short line that would still fit. Lines are "T: <message>\n", the note
// "T: full\n".
TEST_F(Files, BoundedLogFileTakesNothingAfterItsNote) {
  struct Step {
    bool newWriter;  // else the one writer held through the case
    std::string message;
  };
  const std::string longer(30, 'x');
  struct Case {
    const char* name;
    // A line goes in only if the 8-byte note would still fit after it. With 40, five 6-byte lines
    // make 30, and 38 with the note; a sixth would need 44, so the note takes its place. The
    // 34-byte line after "a1" would end exactly at 40, yet is dropped for the same reason.
    size_t limit;
    unsigned mode;
    std::vector<Step> steps;
    std::string content;
  } cases[] = {
      {"short lines, a writer each", 40, 0600,
       {{true, "a1"}, {true, "a2"}, {true, "a3"}, {true, "a4"}, {true, "a5"}, {true, "a6"}, {true, "a7"}},
       "T: a1\nT: a2\nT: a3\nT: a4\nT: a5\nT: full\n"},
      {"a long line dropped, then short ones by new writers", 40, 0640,
       {{true, "a1"}, {true, longer}, {true, "b"}, {true, "c"}}, "T: a1\nT: full\n"},
      {"a long line dropped, then short ones by the same writer", 40, 0600,
       {{false, "a1"}, {false, longer}, {false, "b"}, {true, "c"}}, "T: a1\nT: full\n"},
      {"the note as the first line", 25, 0600, {{true, longer}, {true, "b"}}, "T: full\n"},
      {"no room even for the note", 7, 0600, {{true, "a"}, {false, "b"}}, ""},
      {"a line that only ends with the note's text", 40, 0600, {{true, "xfull"}, {true, "b"}}, "T: xfull\nT: b\n"},
  };
  // The umask can only be read by setting it, so it is put back at once.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = (root_ / "log.txt").string();
    fs::remove(path);
    qv::fs::BoundedLogFile held(path, c.limit, c.mode);
    for (const auto& step : c.steps) {
      const std::string line = "T: " + step.message + "\n";
      if (step.newWriter) {
        qv::fs::BoundedLogFile writer(path, c.limit, c.mode);
        // The 3 is the length of "T: ", the part of the line that the note keeps.
        writer.append(line, 3, "full\n");
      } else {
        held.append(line, 3, "full\n");
      }
    }
    std::ifstream in(path, std::ios::binary);
    EXPECT_EQ(c.content, std::string(std::istreambuf_iterator<char>(in), {}));
    struct stat st {};
    // The file must exist even in the case where nothing fitted and it stayed empty.
    ASSERT_EQ(0, ::stat(path.c_str(), &st));
    EXPECT_EQ(c.mode & ~mask, st.st_mode & 0777);
  }
}

TEST(Libraries, OnlyAbsolutePathsAreLoaded) {
  EXPECT_EQ(nullptr, qv::lib::LoadByPath("libqvplatform.so"));
  EXPECT_EQ(nullptr, qv::lib::LoadByPath(""));
  EXPECT_EQ(nullptr, qv::lib::LoadByPath("/nonexistent/libx.so"));
  void* self = qv::lib::LoadByPath(QVPLATFORM_PATH);
  // Stops here on failure, since the lookup and unload below need a loaded library.
  ASSERT_NE(nullptr, self);
  EXPECT_EQ(nullptr, qv::lib::Symbol(self, "NoSuchSymbol"));
  EXPECT_EQ(nullptr, qv::lib::Symbol(nullptr, "NoSuchSymbol"));
  qv::lib::Unload(self);
}

}  // namespace
