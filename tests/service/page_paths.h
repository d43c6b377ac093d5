#pragma once
// Paths a page may name for a file the service writes that must be refused:
// relative ones, links in any part, what is no regular file, a file with a
// second name and (when the test runs as root) another user's file. They are
// made under root, and the working folder is moved among them while they are
// tried, so that a relative path would land there.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace pagepaths {

class UnusablePagePaths {
 public:
  struct Case {
    const char* name;
    std::string path;
  };

  explicit UnusablePagePaths(const std::string& root)
      : root_(root), outside_(root + "/outside"), dir_(root + "/dir"), saved_(std::filesystem::current_path()) {
    namespace fs = std::filesystem;
    const std::string fifo = root + "/fifo";
    EXPECT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
    fs::create_directory(outside_);
    fs::create_directory(dir_);
    { std::ofstream(outside_ + "/victim") << "keep"; }
    // An own file that others may read: written, it must end for its owner alone.
    fs::permissions(outside_ + "/victim", fs::perms(0644), fs::perm_options::replace);
    { std::ofstream(outside_ + "/named") << "keep"; }
    fs::create_hard_link(outside_ + "/named", dir_ + "/second.bmp");
    // Another user's file that anyone may write, as a page could leave in /tmp.
    otherUsers_ = ::geteuid() == 0;
    if (otherUsers_) {
      { std::ofstream(others()) << "keep"; }
      EXPECT_EQ(0, ::chmod(others().c_str(), 0666));
      EXPECT_EQ(0, ::chown(others().c_str(), kNobody, kNobody));
    }
    fs::create_symlink(outside_ + "/victim", dir_ + "/link.bmp");
    fs::create_symlink(outside_ + "/missing", dir_ + "/dangling.bmp");
    fs::create_directory_symlink(outside_, dir_ + "/linkdir");
    fs::current_path(dir_);
    cases_ = {
        {"missing folder", root + "/missing/dir/page.bmp"},
        {"a folder", root},
        {"a FIFO", fifo},
        {"relative", "page.bmp"},
        {"relative upwards", "../page.bmp"},
        {"link to a file", dir_ + "/link.bmp"},
        {"link to no file", dir_ + "/dangling.bmp"},
        {"through a linked folder", dir_ + "/linkdir/victim"},
        {"through a linked folder, new file", dir_ + "/linkdir/new.bmp"},
        {"a file with a second name", dir_ + "/second.bmp"},
    };
    if (otherUsers_) cases_.push_back({"another user's file open to all", others()});
  }
  ~UnusablePagePaths() { std::filesystem::current_path(saved_); }
  UnusablePagePaths(const UnusablePagePaths&) = delete;
  UnusablePagePaths& operator=(const UnusablePagePaths&) = delete;

  const std::vector<Case>& Cases() const { return cases_; }
  // Whether another user's file was among the cases: only root can make one.
  bool TriedAnotherUsersFile() const { return otherUsers_; }

  // Nothing was written through any of the cases.
  void ExpectNothingWritten() const {
    namespace fs = std::filesystem;
    ExpectKept(outside_ + "/victim");
    for (const std::string& name :
         {outside_ + "/missing", outside_ + "/new.bmp", dir_ + "/page.bmp", root_ + "/page.bmp"})
      EXPECT_FALSE(fs::exists(name)) << name;
    ExpectKept(outside_ + "/named");
    struct stat st {};
    if (otherUsers_) {
      ExpectKept(others());
      ASSERT_EQ(0, ::stat(others().c_str(), &st));
      EXPECT_EQ(kNobody, st.st_uid);
      EXPECT_EQ(0666u, st.st_mode & 07777);
    }
  }

  // A usable path once written: for its owner alone.
  static void ExpectOwnerOnly(const std::string& path) {
    struct stat st {};
    ASSERT_EQ(0, ::stat(path.c_str(), &st)) << path;
    EXPECT_EQ(0600u, st.st_mode & 07777) << path;
    EXPECT_EQ(::geteuid(), st.st_uid) << path;
  }

  // The same folders named plainly, which must do: an existing regular file
  // of our own (mode 0644), and a new one through "." and "..", which are no
  // links.
  std::vector<std::string> Usable() const { return {outside_ + "/victim", dir_ + "/./../outside/new.bmp"}; }

 private:
  static constexpr uid_t kNobody = 65534;
  std::string others() const { return outside_ + "/others.bmp"; }
  static void ExpectKept(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(in), {}) == "keep") << path << " was written";
  }

  const std::string root_, outside_, dir_;
  const std::filesystem::path saved_;
  std::vector<Case> cases_;
  bool otherUsers_ = false;
};

}  // namespace pagepaths
