#pragma once
// Paths a page may name for a file the service writes that must be refused:
// relative ones, links in any part, and what is no regular file. They are made
// under root, and the working folder is moved among them while they are tried,
// so that a relative path would land there.
#include <gtest/gtest.h>

#include <sys/stat.h>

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
    };
  }
  ~UnusablePagePaths() { std::filesystem::current_path(saved_); }
  UnusablePagePaths(const UnusablePagePaths&) = delete;
  UnusablePagePaths& operator=(const UnusablePagePaths&) = delete;

  const std::vector<Case>& Cases() const { return cases_; }

  // Nothing was written through any of the cases.
  void ExpectNothingWritten() const {
    namespace fs = std::filesystem;
    std::ifstream victim(outside_ + "/victim", std::ios::binary);
    EXPECT_EQ("keep", std::string(std::istreambuf_iterator<char>(victim), {}));
    for (const std::string& name :
         {outside_ + "/missing", outside_ + "/new.bmp", dir_ + "/page.bmp", root_ + "/page.bmp"})
      EXPECT_FALSE(fs::exists(name)) << name;
  }

  // The same folders named plainly, which must do: an existing regular file,
  // and a new one through "." and "..", which are no links.
  std::vector<std::string> Usable() const { return {outside_ + "/victim", dir_ + "/./../outside/new.bmp"}; }

 private:
  const std::string root_, outside_, dir_;
  const std::filesystem::path saved_;
  std::vector<Case> cases_;
};

}  // namespace pagepaths
