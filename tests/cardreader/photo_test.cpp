// The photo decode beside the library: a copy of the library in a folder of
// its own, with or without a decoder there.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "fake_photo.h"
#include "fixture.h"
#include "nymbra.h"
#include "platform/hid.h"

namespace cardtest {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened gives an empty vector, so a missing file shows up as a failed
// comparison in the caller.
std::vector<uint8_t> FileBytes(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Each case gets a folder of its own, so what the copied library finds and writes beside itself
// cannot carry over from the case before.
TEST_F(SimReader, PhotoDecodedBesideTheLibrary) {
  reader->idCard = sim::ResidentCard();
  struct Case {
    const char* name;
    const char* decoder;  // null: none beside the library
    int result;
  };
  const std::vector<Case> cases = {
      {"decoded", WLTRS_FAKE_PATH, 0},
      {"decoder fails", WLTRS_FAIL_PATH, -3},
      {"decoder answers success and writes nothing", WLTRS_SILENT_PATH, -3},
      {"decoder without GetBmp", WLTRS_NOSYM_PATH, -2},
      {"no decoder", nullptr, -2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    char tmpl[] = "/tmp/nymbra-photo-XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    fs::path dir = tmpl;
    // A copy, not a link: it is a different file to the loader, so dlopen loads it with its own
    // state instead of handing back a library already loaded.
    fs::copy_file(NYMBRA_PATH, dir / "libNymbra.so");
    if (c.decoder) fs::create_symlink(c.decoder, dir / "libWltRS.so");
    void* lib = dlopen((dir / "libNymbra.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_TRUE(lib) << dlerror();
    auto read = reinterpret_cast<int (*)(int, int)>(dlsym(lib, "Qv_ReadIDCard"));
    auto photoFile = reinterpret_cast<int (*)(char*)>(dlsym(lib, "Qv_IDCard_GetPhotoFile"));
    ASSERT_TRUE(read && photoFile);
    // The read must go through the same handle as the photo call, because the card read is held in
    // that copy of the library.
    ASSERT_EQ(read(0, 3), 0);
    // An earlier person's picture, still there.
    std::ofstream(dir / "photo.bmp") << "earlier card";
    char path[NYMBRA_PATH_SIZE];
    EXPECT_EQ(photoFile(path), c.result);
    if (c.result == 0) {
      EXPECT_EQ(fs::path(path), dir / "photo.bmp");
      EXPECT_EQ(FileBytes(path), FakePhotoBmp(reader->idCard->photo.data()));
    } else {
      EXPECT_STREQ(path, "");
      // A failed decode must also remove the earlier picture, or a caller could take another
      // person's face for this card's.
      EXPECT_FALSE(fs::exists(dir / "photo.bmp"));
    }
    // The undecoded photo is expected in every case, even with no decoder, and readable by its
    // owner only.
    EXPECT_EQ(FileBytes(dir / "photo.wlt"), reader->idCard->photo);
    EXPECT_EQ(fs::status(dir / "photo.wlt").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    dlclose(lib);
    fs::remove_all(dir);
  }
}

TEST_F(SimReader, PhotoFileNeverFollowsALink) {
  reader->idCard = sim::ResidentCard();
  char tmpl[] = "/tmp/nymbra-photo-XXXXXX";
  ASSERT_TRUE(mkdtemp(tmpl));
  fs::path dir = tmpl;
  fs::copy_file(NYMBRA_PATH, dir / "libNymbra.so");
  // The link's target does not exist, so a write that followed the link would create it; its
  // absence afterwards shows that nothing went through.
  fs::create_symlink(dir / "elsewhere", dir / "photo.wlt");
  void* lib = dlopen((dir / "libNymbra.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_TRUE(lib) << dlerror();
  auto read = reinterpret_cast<int (*)(int, int)>(dlsym(lib, "Qv_ReadIDCard"));
  auto photoFile = reinterpret_cast<int (*)(char*)>(dlsym(lib, "Qv_IDCard_GetPhotoFile"));
  ASSERT_EQ(read(0, 3), 0);
  char path[NYMBRA_PATH_SIZE];
  EXPECT_EQ(photoFile(path), -1);
  EXPECT_FALSE(fs::exists(dir / "elsewhere"));
  dlclose(lib);
  fs::remove_all(dir);
}

// The hidraw device's exclusive claim: one holder at a time, whatever the
// descriptor, until the holder closes.
TEST(HidrawClaim, OneHolderUntilItCloses) {
  char name[] = "/tmp/nymbra-node-XXXXXX";
  int fd = mkstemp(name);
  ASSERT_GE(fd, 0);
  auto first = qv::dev::WrapHidFd(fd, std::nullopt);
  // A second open of the same node, not a duplicate of fd, so the two claims compete as those of
  // separate users would.
  auto second = qv::dev::WrapHidFd(::open(name, O_RDWR), std::nullopt);
  EXPECT_TRUE(first->claimExclusive());
  EXPECT_FALSE(second->claimExclusive());
  // Destroying the first device closes its descriptor, which must free the claim for the second.
  first.reset();
  EXPECT_TRUE(second->claimExclusive());
  unlink(name);
}

}  // namespace
}  // namespace cardtest
