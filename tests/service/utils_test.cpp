/*
 * Checks the helpers the service builds on: SHA-1, Base64, BMP output, text conversion and the
 * daily log. Most tests compare fixed inputs with known bytes, often in buffers filled beforehand
 * so that a byte left unwritten or written too far is seen. The log tests change settings shared
 * by the whole process and must put them back for the tests that follow.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <unistd.h>
#include <string>
#include <vector>

#include "base64.h"
#include "bmp.h"
#include "log.h"
#include "sha1.h"
#include "text.h"

namespace selvane {
namespace {

std::string Hex(const uint8_t* p, size_t n) {
  static const char* k = "0123456789ABCDEF";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += k[p[i] >> 4];
    s += k[p[i] & 15];
  }
  return s;
}

std::string Sha1Hex(const std::string& m) {
  uint8_t d[20];
  // An EXPECT, since the ASSERT macros return without a value and cannot be used in a function
  // that returns a string.
  EXPECT_EQ(0, Sha1Digest(d, reinterpret_cast<const uint8_t*>(m.data()), m.size()));
  return Hex(d, 20);
}

std::string Repeat(const std::string& s, size_t n) {
  std::string r;
  for (size_t i = 0; i < n; ++i) r += s;
  return r;
}

TEST(Sha1, ReferenceVectors) {
  // The lengths exercise the padding: 3 bytes fit one 64-byte block, 56 leave no room for the
  // length field and need a second block, and 1000000 and 640 are whole blocks, so the padding
  // takes a block of its own.
  struct Case {
    std::string message;
    const char* digest;
  } cases[] = {
      {"abc", "A9993E364706816ABA3E25717850C26C9CD0D89D"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983E441C3BD26EBAAE4AA1F95129E5E54670F1"},
      {std::string(1000000, 'a'), "34AA973CD4C4DAA4F61EEB2BDBAD27316534016F"},
      {Repeat("0123456701234567012345670123456701234567012345670123456701234567", 10),
       "DEA356A2CDDD90C7A7ECEDC5EBB563934F460452"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.digest, Sha1Hex(c.message)) << c.message.substr(0, 20);
}

TEST(Base64, ReferenceVectorsRoundTrip) {
  struct Case {
    const char* plain;
    const char* text;
  } cases[] = {{"f", "Zg=="},     {"fo", "Zm8="},       {"foo", "Zm9v"},
               {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
  for (const auto& c : cases) {
    const auto* p = reinterpret_cast<const uint8_t*>(c.plain);
    EXPECT_EQ(c.text, Base64Text(p, std::strlen(c.plain)));
    uint8_t out[16] = {};
    ASSERT_EQ(std::strlen(c.plain), Base64Decode(std::strlen(c.text), out, sizeof out, c.text)) << c.text;
    EXPECT_EQ(0, std::memcmp(out, c.plain, std::strlen(c.plain)));
  }
  // A null pointer is allowed when the size is 0.
  EXPECT_EQ("", Base64Text(nullptr, 0));
}

TEST(Base64, RecordSizesGiveTheirTextLengths) {
  // The ending follows from the size modulo 3: 512 leaves 2 bytes and one '=', 520 leaves 1 byte
  // and two, and 38862 leaves none. For 512 bytes that is 171 groups of 4, or 684 characters.
  struct Case {
    size_t bytes, chars;
    const char* ending;
  } cases[] = {{512, 684, "A="}, {520, 696, "=="}, {38862, 51816, "AA"}, {93238, 124320, "=="}, {921654, 1228872, "AA"}};
  for (const auto& c : cases) {
    std::vector<uint8_t> zeros(c.bytes, 0);
    std::string t = Base64Text(zeros.data(), zeros.size());
    EXPECT_EQ(c.chars, t.size());
    EXPECT_EQ(c.ending, t.substr(t.size() - 2)) << c.bytes;
    // Filled with ones, so the zeros compared below must have been written by the decoder.
    std::vector<uint8_t> back(c.bytes, 1);
    EXPECT_EQ(c.bytes, Base64Decode(t.size(), back.data(), back.size(), t.data()));
    EXPECT_EQ(zeros, back);
  }
}

TEST(Base64, DecodeRefusesBadTextAndNeverWritesPastItsDestination) {
  std::vector<uint8_t> templ(512);
  for (size_t i = 0; i < templ.size(); ++i) templ[i] = static_cast<uint8_t>(i * 7);
  const std::string good = Base64Text(templ.data(), templ.size());
  std::string star = good;
  star[100] = '*';
  std::string noSign(684, 'A');   // would decode to 513 bytes
  // A byte above 0x7F is negative where char is signed, so it must not be used as an index as it
  // stands.
  std::string highByte = good;
  highByte[5] = '\xC3';
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {{"star in a full group", star}, {"684 characters without '='", noSign}, {"byte above 0x7F", highByte},
               {"cut to one character and '='", "A="}};
  for (const auto& c : cases) {
    // A guard byte behind the 512-byte destination must survive.
    std::vector<uint8_t> dst(513, 0xEE);
    EXPECT_EQ(0u, Base64Decode(c.text.size(), dst.data(), 512, c.text.data())) << c.name;
    EXPECT_EQ(0xEE, dst[512]) << c.name;
  }
  uint8_t exact[512];
  // Takes the second 684 characters of the pair and demands exactly 512 bytes from them. With one
  // text alone there is nothing at that place.
  EXPECT_TRUE(Base64DecodeExact(good + good, 684, 684, exact, sizeof exact));
  EXPECT_FALSE(Base64DecodeExact(good, 684, 684, exact, sizeof exact));  // second text missing
}

TEST(Bmp, FingerImageBmpHeaderPaletteAndBottomUpRows) {
  std::vector<uint8_t> image(kFingerImageSize);
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i / 256);  // row number
  // Filled with 0xAA, so header fields expected to be 0 must be set and not just left alone.
  std::vector<uint8_t> bmp(kFingerBmpSize, 0xAA);
  EXPECT_EQ(0, FingerImageToBmp(bmp.data(), image.data()));
  // The pixel data starts at 0x436 = 1078, which is 54 header bytes and 256 palette entries of 4.
  // The width is 0x100 = 256, the height 0x168 = 360, and there are 8 bits per pixel. The file
  // size field stays 0.
  const uint8_t head[] = {'B', 'M', 0, 0, 0, 0, 0, 0, 0, 0, 0x36, 4, 0, 0, 40, 0, 0, 0, 0, 1, 0, 0, 0x68, 1, 0, 0, 1, 0, 8, 0};
  EXPECT_EQ(0, std::memcmp(bmp.data(), head, sizeof head));
  for (int i = 30; i < 54; ++i) EXPECT_EQ(0, bmp[i]) << i;
  // Palette entry 200 lies at 54 + 200 * 4 and must be the grey of the same value.
  EXPECT_EQ((std::vector<uint8_t>{200, 200, 200, 0}), std::vector<uint8_t>(bmp.begin() + 54 + 800, bmp.begin() + 858));
  // Row numbers are stored in one byte, so row 359 appears as 103.
  EXPECT_EQ(static_cast<uint8_t>(359), bmp[1078]);                 // first stored row is the last image row
  EXPECT_EQ(0, bmp[1078 + 359 * 256]);                            // last stored row is the top row
}

TEST(Bmp, Bmp24PadsRowsAndStoresThemBottomUp) {
  // 3x2 pixels: rows of 9 bytes and 3 zero bytes.
  const uint8_t px[18] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18};
  std::string f = Bmp24Bytes(px, 3, 2);
  ASSERT_EQ(54u + 24u, f.size());
  const auto* b = reinterpret_cast<const uint8_t*>(f.data());
  // The size 78 fits in the lowest byte of its field, and so do the other values read here.
  EXPECT_EQ(78, b[2]);
  EXPECT_EQ(54, b[10]);
  EXPECT_EQ(3, b[18]);
  EXPECT_EQ(2, b[22]);
  EXPECT_EQ(24, b[28]);
  const uint8_t rows[24] = {10, 11, 12, 13, 14, 15, 16, 17, 18, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 0, 0};
  EXPECT_EQ(0, std::memcmp(b + 54, rows, 24));
  std::vector<uint8_t> frame(640 * 480 * 3, 0);
  // A row of 640 * 3 = 1920 bytes is already a multiple of 4 and gets no padding: 921600 + 54
  // bytes.
  EXPECT_EQ(921654u, Bmp24Bytes(frame.data(), 640, 480).size());
}

TEST(Text, HexDumpUtf16AndGbk) {
  std::string hex = "stale";
  const uint8_t bytes[] = {0x0A, 0xFF, 0x00, 0x5C};
  // The old content is replaced, not appended to, and a space also follows the last pair.
  HexDump(4, hex, bytes);
  EXPECT_EQ("0A FF 00 5C ", hex);

  char out[256];
  EXPECT_EQ(1, Utf16ToUtf8(u"张三 A", out));
  EXPECT_STREQ("张三 A", out);
  // Half a surrogate pair becomes U+FFFD, and the 'b' after it is kept.
  const char16_t lone[] = {u'a', 0xD800, u'b', 0};
  EXPECT_EQ(1, Utf16ToUtf8(lone, out));
  EXPECT_STREQ("a\xEF\xBF\xBD" "b", out);
  std::u16string longName(34, u'汉');  // 102 bytes of UTF-8 with the terminator
  char shortOut[100];
  std::memset(shortOut, 'x', sizeof shortOut);
  // 34 characters of 3 bytes each do not fit into 100 bytes. The call answers 0 and does not start
  // writing, while the 256-byte buffer below takes the same name.
  EXPECT_EQ(0, Utf16ToUtf8Short(longName.c_str(), shortOut));
  EXPECT_EQ('x', shortOut[0]);
  EXPECT_EQ(1, Utf16ToUtf8(longName.c_str(), out));

  EXPECT_EQ("指纹仪 V1", GbkToUtf8("\xD6\xB8\xCE\xC6\xD2\xC7 V1"));
  // 0xFF starts no GBK character; whatever replaces it, the result must be valid UTF-8.
  EXPECT_TRUE(IsValidUtf8(GbkToUtf8("\xD6\xB8\xFF")));
  EXPECT_FALSE(IsValidUtf8("\xCE\xC6"));
  EXPECT_FALSE(IsValidUtf8("\xED\xA0\x80"));  // encoded surrogate
  // 0xC3 announces a second byte that does not come: it alone is replaced, and the 'b' survives.
  EXPECT_EQ("a\xEF\xBF\xBD" "b", MakeValidUtf8("a\xC3" "b"));
}

TEST(Log, LinesGoToTheDailyFileWithTheirTime) {
  std::tm t{};
  // The year counts from 1900 and the month from 0, so 120 and 2 mean March 2020.
  t.tm_year = 120;
  t.tm_mon = 2;
  t.tm_mday = 2;
  t.tm_hour = 9;
  t.tm_min = 5;
  t.tm_sec = 7;
  std::string saved = LogDirectory();
  SetLogDirectory("/x/log");
  EXPECT_EQ("/x/log/info2020-03-02.log", LogFilePath(t));
  SetLogDirectory(saved);
  EXPECT_EQ("09:05:07: 等待驱动指纹仪数据超时\n", FormatLogLine(t, "等待驱动指纹仪数据超时"));
  // The limit counts input characters before escaping: four are taken, two of them written as \x0A
  // and \x0D, and the dots mark the cut.
  EXPECT_EQ("a\\x0Ab\\x0D...", LogSafe("a\nb\rcdef", 4));
}

// Each day's file is bounded (4096 bytes here): the first line that would
// pass the bound becomes the note, and nothing follows the note that day, not
// even a short line that would still fit after a long one was dropped.
TEST(Log, EachDaysFileIsBoundedAndEndsWithOneNote) {
  struct Case {
    const char* name;
    void (*write)();
    const char* kept;
    const char* dropped;
  } cases[] = {
      {"many short lines",
       [] {
         // The text alone is 200 * 49 = 9800 bytes, so the bound is passed well before the last
         // line.
         for (int i = 0; i < 200; ++i) WriteLog("line %03d %s", i, std::string(40, 'x').c_str());
       },
       "line 000", "line 199"},
      {"long lines among short ones",
       [] {
         for (int round = 0; round < 3; ++round) {
           for (int i = 0; i < 5; ++i) WriteLog("short %d.%d", round, i);
           // The message is longer than the whole bound, so the note must come in round 0 and the
           // short lines of round 1 must be missing.
           WriteLog("long %s", std::string(5000, 'x').c_str());
         }
       },
       "short 0.4", "short 1.0"},
  };
  // Must equal the logger's note byte for byte, with the limit in it, so a change of either the
  // wording or the 4096 has to be made here too.
  const std::string note = "日志已达上限(4096字节)，本日其余日志行不再记录\n";
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    std::string dir = ::testing::TempDir() + "/loglimit" + std::to_string(::getpid());
    // Removes what an earlier run with the same process id may have left, as old lines would count
    // towards the bound.
    std::filesystem::remove_all(dir);
    std::string saved = LogDirectory();
    SetLogDirectory(dir);
    SetLogLimit(4096);
    k.write();
    std::string text;
    for (const auto& f : std::filesystem::directory_iterator(dir)) {
      std::ifstream in(f.path());
      text.assign(std::istreambuf_iterator<char>(in), {});
      EXPECT_LE(std::filesystem::file_size(f.path()), 4096u);
    }
    // The settings are restored before the ASSERT below, which would leave the test and pass the
    // small limit on to later ones.
    SetLogLimit(kDefaultLogLimitBytes);
    SetLogDirectory(saved);
    std::filesystem::remove_all(dir);
    ASSERT_GE(text.size(), note.size());
    EXPECT_EQ(note, text.substr(text.size() - note.size()));
    // The first and the last find agree, so the note appears once.
    EXPECT_EQ(text.find(note), text.rfind(note));
    EXPECT_NE(std::string::npos, text.find(k.kept));
    EXPECT_EQ(std::string::npos, text.find(k.dropped));
  }
}

}  // namespace
}  // namespace selvane
