// Pictures of both faces of an identity card: where each text goes, the ink
// in each text area, the photo's transparent colour, golden pictures
// reviewed by eye, and the failures.
#include <filesystem>
#include <fstream>
#include <iterator>

#include "card_picture.h"
#include "fixture.h"
#include "nymbra.h"

namespace cardtest {
namespace {

namespace fs = std::filesystem;
using nymbra::pic::Bgr;
using nymbra::pic::Bitmap24;
using nymbra::pic::TextItem;

std::vector<uint8_t> FileBytes(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Lowest byte first, as BMP headers need: 1078 (0x436) in 4 bytes becomes 36 04 00 00. The caller
// must have sized b to hold at + bytes.
void PutLe(std::vector<uint8_t>& b, size_t at, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// A BMP file written here byte by byte: 24 bits (pixel(x, y) top-down) or 8.
template <typename Pixel>
std::vector<uint8_t> Bmp(int w, int h, int bits, Pixel pixel, bool topDown = false) {
  // Rows are padded to a multiple of 4 bytes: 5 pixels of 24 bits are 120 bits, (120 + 31) / 32 *
  // 4 = 16 bytes, one of them padding.
  size_t row = (static_cast<size_t>(w) * bits + 31) / 32 * 4;
  // The pixels follow the 14-byte file header and the 40-byte info header; with 8 bits a palette
  // of 256 entries of 4 bytes comes between, 54 + 1024 = 1078. The palette stays zero.
  size_t offset = bits == 24 ? 54 : 1078;
  std::vector<uint8_t> b(offset + row * h, 0);
  b[0] = 'B', b[1] = 'M';
  PutLe(b, 2, static_cast<uint32_t>(b.size()), 4);
  PutLe(b, 10, static_cast<uint32_t>(offset), 4);
  PutLe(b, 14, 40, 4);
  PutLe(b, 18, static_cast<uint32_t>(w), 4);
  // A negative height marks a top-down file; the cast keeps its two's complement bits, so -3 is
  // stored as 0xFFFFFFFD.
  PutLe(b, 22, static_cast<uint32_t>(topDown ? -h : h), 4);
  PutLe(b, 26, 1, 2);
  PutLe(b, 28, static_cast<uint32_t>(bits), 2);
  for (int y = 0; y < h; ++y) {
    // Bottom-up files store the last row first: with h = 3, row y = 0 lands in stored row 2.
    uint8_t* r = &b[offset + row * static_cast<size_t>(topDown ? y : h - 1 - y)];
    for (int x = 0; x < w; ++x) {
      Bgr c = pixel(x, y);
      if (bits == 24) {
        r[x * 3] = c.b, r[x * 3 + 1] = c.g, r[x * 3 + 2] = c.r;
      } else {
        // With 8 bits only the green value is kept, as the palette index; the read test expects
        // this same byte back.
        r[x] = c.g;
      }
    }
  }
  return b;
}

// The card photo: white ground (the transparent colour) and a dark figure.
Bgr PhotoPixel(int x, int y) {
  int dx = x - 51, dy = y - 55;
  // An ellipse around (51, 55): dx stays below 20 and dy below about 28.
  if (dx * dx * 4 + dy * dy * 2 < 1600) return {60, 80, 120};            // head
  // The shoulders widen downwards: at y = 91 the limit is 11 * 11 * 2 = 242, so dx reaches 15
  // either way; at the last row they span the full width.
  if (y > 90 && dx * dx < (y - 80) * (y - 80) * 2) return {90, 60, 40};  // shoulders
  return {255, 255, 255};
}

void Write(const fs::path& p, const std::vector<uint8_t>& b) {
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), static_cast<long>(b.size()));
}

Bitmap24 ReadPicture(const fs::path& p) {
  // Starts out black, so a failed read still returns a picture of full size that the callers can
  // index.
  Bitmap24 b(nymbra::pic::kCardWidth, nymbra::pic::kCardHeight, {0, 0, 0});
  int w = 0, h = 0;
  EXPECT_EQ(nymbra::pic::ReadBmpPixels(p.c_str(), b.pixels.data(), b.pixels.size(), &w, &h, 24), 0);
  EXPECT_EQ(w, nymbra::pic::kCardWidth);
  EXPECT_EQ(h, nymbra::pic::kCardHeight);
  return b;
}

// These are the texts the library should hold after reading the card that CardPicture::SetUp
// builds. Change both together, or the ink checks look in the wrong places.
nymbra::pic::CardTexts SampleTexts() {
  return {Gbk("张小测"),
          Gbk("男"),
          Gbk("汉"),
          "19800105",
          Gbk("示例省样板市测试区模拟街道演示路一号院二号楼三单元"),  // 30 characters
          "990000198001050018",
          Gbk("样板市公安局测试分局"),
          "20150101",
          "20250101"};
}

// Items are x, y, height, spacing and text. Month and day lose their leading zero ("01" is drawn
// as "1"), the address is cut every 22 bytes, which is eleven two-byte characters, and only the
// identity number has extra spacing.
TEST(CardLayout, WhereEachTextGoes) {
  auto t = SampleTexts();
  auto front = nymbra::pic::FrontTexts(t);
  std::string a = t.address;
  EXPECT_EQ(front, (std::vector<TextItem>{
                       {77, 35, 17, 0, t.name},
                       {77, 67, 15, 0, t.sex},
                       {155, 67, 15, 0, t.nation},
                       {77, 95, 15, 0, "1980"},
                       {133, 95, 15, 0, "1"},
                       {173, 95, 15, 0, "5"},
                       {77, 128, 15, 0, a.substr(0, 22)},
                       {77, 148, 15, 0, a.substr(22, 22)},
                       {77, 168, 15, 0, a.substr(44, 16)},
                       {138, 203, 17, 2, t.id},
                   }));
  EXPECT_EQ(nymbra::pic::BackTexts(t),
            (std::vector<TextItem>{{165, 172, 17, 0, t.department}, {165, 205, 17, 0, "2015.01.01-2025.01.01"}}));
  // A long-term end date is drawn as it is; a birth date that is not eight
  // digits whole.
  t.endDate = Gbk("长期");
  t.birth = "1980";
  EXPECT_EQ(nymbra::pic::BackTexts(t)[1].text, "2015.01.01-" + Gbk("长期"));
  EXPECT_EQ(nymbra::pic::FrontTexts(t)[3], (TextItem{77, 95, 15, 0, "1980"}));
}

TEST(CardLayout, AddressLines) {
  struct Case {
    std::string address;
    std::vector<size_t> sizes;
  };
  // A line closes once it holds 21 bytes or more, and a two-byte character is never split. Ten
  // such characters make 20 bytes, so an eleventh brings the line to 22; with a digit in front,
  // the ten already reach 21 and the next digit starts a new line.
  const std::vector<Case> cases = {
      {"", {}},
      {Gbk("一"), {2}},
      {Gbk("一二三四五六七八九十一"), {22}},
      {"1" + Gbk("一二三四五六七八九十") + "23456", {21, 5}},  // a line of 21 bytes
      {std::string(45, 'a'), {21, 21, 3}},
      {std::string("ab\xB0"), {3}},  // a cut last character stays a byte
  };
  for (const auto& c : cases) {
    std::vector<size_t> sizes;
    for (const auto& l : nymbra::pic::AddressLines(c.address)) sizes.push_back(l.size());
    EXPECT_EQ(sizes, c.sizes) << c.address;
  }
}

// Puts a generated photo in a temporary folder and reads a card with the sample texts, because
// Qv_IdCard_GetPicture takes its texts from the last card read, not from its arguments.
class CardPicture : public SimReader {
 protected:
  void SetUp() override {
    // The base comes first: the reader used below belongs to it.
    SimReader::SetUp();
    char tmpl[] = "/tmp/nymbra-pic-XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    dir_ = tmpl;
    Write(dir_ / "photo.bmp", Bmp(102, 126, 24, PhotoPixel));
    sim::IdCardImage card = sim::ResidentCard();
    // Each range is a field's start and end byte in the card text, at two bytes a character: the
    // eight digits of the birth date fill 36 to 52. Sex and nation are stored as codes, "1" and
    // "01", which the pictures show as the words in SampleTexts.
    card.text = sim::CardText(' ', {{{0, 30}, "张小测"},
                                    {{30, 32}, "1"},
                                    {{32, 36}, "01"},
                                    {{36, 52}, "19800105"},
                                    {{52, 122}, "示例省样板市测试区模拟街道演示路一号院二号楼三单元"},
                                    {{122, 158}, "990000198001050018"},
                                    {{158, 188}, "样板市公安局测试分局"},
                                    {{188, 204}, "20150101"},
                                    {{204, 220}, "20250101"}});
    reader->idCard = card;
    ASSERT_EQ(Qv_ReadIDCard(0, 3), 0);
  }
  void TearDown() override {
    fs::remove_all(dir_);
    SimReader::TearDown();
  }
  fs::path dir_;
};

TEST_F(CardPicture, BothFacesOfTheLastCard) {
  fs::path front = dir_ / "front.bmp", back = dir_ / "back.bmp";
  ASSERT_EQ(Qv_IdCard_GetPicture((dir_ / "photo.bmp").c_str(), front.c_str(), back.c_str()), 0);
  for (const fs::path& p : {front, back}) {
    auto b = FileBytes(p);
    ASSERT_EQ(b.size(), 54u + 247u * 1164u);
    EXPECT_EQ(b[0], 'B');
    // The low bytes of the pixel offset and the bit count, the header fields that Bmp also writes
    // at 10 and 28.
    EXPECT_EQ(b[10], 54);
    EXPECT_EQ(b[28], 24);
    // Kept outside dir_, which TearDown deletes, so the pictures can still be looked at after the
    // run.
    fs::copy_file(p, fs::path(CARD_PICTURE_OUT) / p.filename(), fs::copy_options::overwrite_existing);
  }

  // Ink in each text area, and nowhere else but the photo.
  struct Face {
    int id;
    fs::path file;
    std::vector<TextItem> items;
  };
  const std::vector<Face> faces = {{101, front, nymbra::pic::FrontTexts(SampleTexts())},
                                   {103, back, nymbra::pic::BackTexts(SampleTexts())}};
  for (const Face& f : faces) {
    SCOPED_TRACE(f.file.filename().string());
    Bitmap24 blank;
    // The empty template is the baseline: a pixel counts as ink when it differs from the template
    // at the same place.
    ASSERT_EQ(nymbra::pic::LoadCardTemplate(f.id, blank), 0);
    Bitmap24 drawn = ReadPicture(f.file);
    std::vector<bool> inked(static_cast<size_t>(drawn.width) * drawn.height, false);
    for (const TextItem& i : f.items) {
      SCOPED_TRACE(i.text);
      // At most one cell height per byte pair, plus the spacing.
      int width = static_cast<int>(i.text.size()) * (i.height / 2 + 1 + i.spacing) + 2;
      int changed = 0;
      for (int y = i.y; y < i.y + i.height + 2; ++y)
        for (int x = i.x - 1; x < i.x + width; ++x) {
          // Marked whether or not the pixel changed: the stray count below skips the whole area of
          // each text.
          inked[static_cast<size_t>(y) * drawn.width + x] = true;
          if (!(drawn.at(x, y) == blank.at(x, y))) ++changed;
        }
      // More than four changed pixels per byte of text, so "1980" needs at least 17; a text left
      // undrawn fails here.
      EXPECT_GT(changed, 4 * static_cast<int>(i.text.size()));
    }
    int stray = 0;
    for (int y = 0; y < drawn.height; ++y)
      for (int x = 0; x < drawn.width; ++x) {
        // The 102 x 126 photo at (260, 45) ends before x = 362 and y = 171. It is left out here
        // because the front's photo is compared pixel by pixel below.
        bool photo = f.id == 101 && x >= 260 && x < 362 && y >= 45 && y < 171;
        if (!photo && !inked[static_cast<size_t>(y) * drawn.width + x] && !(drawn.at(x, y) == blank.at(x, y))) ++stray;
      }
    EXPECT_EQ(stray, 0);
    if (f.id == 101) {
      // The photo's white is transparent: the template shows through.
      for (int y = 0; y < 126; ++y)
        for (int x = 0; x < 102; ++x) {
          Bgr p = PhotoPixel(x, y);
          Bgr want = p == Bgr{255, 255, 255} ? blank.at(260 + x, 45 + y) : p;
          ASSERT_EQ(drawn.at(260 + x, 45 + y), want) << x << "," << y;
        }
    }
    // Reviewed by eye once; kept as small PNG files.
    std::string cmd = std::string(QV_PYTHON_BIN) + " " + GOLDEN_TOOL + " compare " + f.file.string() + " " +
                      GOLDEN_DIR + "/" + (f.id == 101 ? "front.png" : "back.png");
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }
}

TEST_F(CardPicture, Failures) {
  Write(dir_ / "narrow.bmp", Bmp(100, 126, 24, PhotoPixel));
  Write(dir_ / "grey.bmp", Bmp(102, 126, 8, PhotoPixel));
  auto cut = Bmp(102, 126, 24, PhotoPixel);
  // Half the file still holds the whole header, so size and bit count look right and only the rows
  // run out.
  cut.resize(cut.size() / 2);
  Write(dir_ / "cut.bmp", cut);
  struct Case {
    const char* name;
    fs::path photo, front, back;
    int result;
    // True only where the back fails: the front is written first and stays.
    bool frontWritten;
  };
  const fs::path none = dir_ / "no-such-folder";
  const std::vector<Case> cases = {
      {"no photo", dir_ / "missing.bmp", dir_ / "f.bmp", dir_ / "b.bmp", -3, false},
      {"photo path a folder", dir_, dir_ / "f.bmp", dir_ / "b.bmp", -3, false},
      {"photo of 8 bits", dir_ / "grey.bmp", dir_ / "f.bmp", dir_ / "b.bmp", -3, false},
      {"photo of another size", dir_ / "narrow.bmp", dir_ / "f.bmp", dir_ / "b.bmp", -6, false},
      {"photo cut short", dir_ / "cut.bmp", dir_ / "f.bmp", dir_ / "b.bmp", -6, false},
      {"front not writable", dir_ / "photo.bmp", none / "f.bmp", dir_ / "b.bmp", -8, false},
      {"back not writable", dir_ / "photo.bmp", dir_ / "f.bmp", none / "b.bmp", -8, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both outputs are cleared so that the existence checks see only what this call wrote;
    // removing a file that is not there is no error.
    fs::remove(dir_ / "f.bmp");
    fs::remove(dir_ / "b.bmp");
    EXPECT_EQ(Qv_IdCard_GetPicture(c.photo.c_str(), c.front.c_str(), c.back.c_str()), c.result);
    EXPECT_EQ(fs::exists(dir_ / "f.bmp"), c.frontWritten);
    EXPECT_FALSE(fs::exists(dir_ / "b.bmp"));  // never a back without its front
  }
}

TEST(CardBmp, ReadPixelsOfEachForm) {
  char tmpl[] = "/tmp/nymbra-bmp-XXXXXX";
  ASSERT_TRUE(mkdtemp(tmpl));
  fs::path dir = tmpl;
  // Each channel depends on the position in a different way, so swapped rows, columns or channels
  // change the result.
  auto pixel = [](int x, int y) {
    return Bgr{static_cast<uint8_t>(x), static_cast<uint8_t>(y), static_cast<uint8_t>(x + y)};
  };
  auto headerOnly = Bmp(5, 3, 24, pixel);
  headerOnly.resize(54);
  struct Case {
    const char* name;
    std::vector<uint8_t> file;
    int bits;
    size_t capacity;
    int result;
  };
  // The capacity counts pixels without row padding: 5 * 3 * 3 = 45 bytes for 24 bits and 15 for 8.
  // A buffer of 44 is one byte short and must be refused.
  const std::vector<Case> cases = {
      {"24 bits, rows padded", Bmp(5, 3, 24, pixel), 24, 45, 0},
      {"24 bits, top-down", Bmp(5, 3, 24, pixel, true), 24, 45, 0},
      {"8 bits", Bmp(5, 3, 8, pixel), 8, 15, 0},
      {"larger than the buffer", Bmp(5, 3, 24, pixel), 24, 44, -2},
      {"other bit count", Bmp(5, 3, 8, pixel), 24, 45, -2},
      {"header only", headerOnly, 24, 45, -2},
      {"not a BMP", std::vector<uint8_t>(100, 'x'), 24, 45, -2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Write(dir / "x.bmp", c.file);
    // Eight bytes more than the reader is told about, filled with a marker that reveals a write
    // just past the capacity.
    std::vector<uint8_t> out(c.capacity + 8, 0xEE);
    int w = 0, h = 0;
    ASSERT_EQ(nymbra::pic::ReadBmpPixels((dir / "x.bmp").c_str(), out.data(), c.capacity, &w, &h, c.bits), c.result);
    EXPECT_EQ(out[c.capacity], 0xEE);  // nothing past the buffer
    if (c.result == 0) {
      EXPECT_EQ(w, 5);
      EXPECT_EQ(h, 3);
      size_t bpp = static_cast<size_t>(c.bits / 8);
      for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 5; ++x) {
          Bgr p = pixel(x, y);
          // The output is always top-down with 5 pixels to a row and no padding, whatever the row
          // order and padding in the file.
          const uint8_t* o = &out[(static_cast<size_t>(y) * 5 + x) * bpp];
          if (bpp == 3) {
            EXPECT_EQ((Bgr{o[0], o[1], o[2]}), p);
          } else {
            EXPECT_EQ(o[0], p.g);
          }
        }
    }
  }
  uint8_t out[4];
  // A file that cannot be opened gives -1, apart from the -2 for a file that opens but does not
  // fit the request.
  EXPECT_EQ(nymbra::pic::ReadBmpPixels((dir / "missing.bmp").c_str(), out, sizeof out, nullptr, nullptr, 24), -1);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace cardtest
