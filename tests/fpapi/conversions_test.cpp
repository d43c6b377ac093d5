// Base64 and BMP forms byte for byte.
#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#include "conversions.h"

namespace {

using prindle::Base64Decode;
using prindle::Base64Encode;

// Checks the Base64 and BMP conversions against fixed texts, fixed header bytes and round trips.
// Encode hands the encoder a buffer of exactly the given capacity, filled with '#', and keeps only
// as many characters as the call returns, so a refused call shows as an empty string. Counting
// supplies the binary input whose expected values can be worked out by position. Buffers are often
// larger than the result and prefilled, so that a write past the end changes a known byte.
std::string Encode(const std::vector<uint8_t>& data, uint32_t capacity) {
  std::string text(capacity, '#');
  const uint32_t n = Base64Encode(data.data(), static_cast<uint32_t>(data.size()), text.data(), capacity);
  return text.substr(0, n);
}

// The uint8_t counter wraps after 255, so 512 bytes hold 0 to 255 twice and byte i equals i modulo
// 256.
std::vector<uint8_t> Counting(size_t n) {
  std::vector<uint8_t> v(n);
  std::iota(v.begin(), v.end(), uint8_t{0});
  return v;
}

TEST(Base64, EncodesKnownTexts) {
  // Values from RFC 4648's test vectors.
  struct Case {
    // The last case covers bytes above 127: FF FE FD splits into the six-bit values 63, 63, 59 and
    // 61, which are '/', '/', '7' and '9'.
    std::string in, out;
  } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
               {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xff\xfe\xfd", "//79"}};
  for (const auto& c : cases) {
    std::vector<uint8_t> in(c.in.begin(), c.in.end());
    EXPECT_EQ(Encode(in, 64), c.out) << c.in;
    // Four characters decode to at most three bytes, so a buffer as long as the text has room to
    // spare; the resize below trims it for the comparison.
    std::vector<uint8_t> back(c.out.size());
    EXPECT_EQ(Base64Decode(c.out.data(), static_cast<int64_t>(c.out.size()), back.data()),
              c.out.empty() ? 0 : static_cast<int32_t>(in.size()));
    back.resize(in.size());
    EXPECT_EQ(back, in) << c.in;
  }
}

TEST(Base64, TemplateNeedsItsFullCapacityAndWritesNothingWhenShort) {
  // 512 bytes are 170 groups of three plus two bytes, so the text takes 171 * 4 = 684 characters
  // with a single '='. The leftover bytes FE FF give 63, 47 and 60, hence "/v8=".
  const auto t = Counting(512);
  const std::string text = Encode(t, 684);
  ASSERT_EQ(text.size(), 684u);
  EXPECT_EQ(text.substr(680), "/v8=");
  EXPECT_EQ(text.find('='), 683u);
  // One character too few must give 0 and leave every '#' in place, not a truncated text.
  std::string shortText(683, '#');
  EXPECT_EQ(Base64Encode(t.data(), 512, shortText.data(), 683), 0u);
  EXPECT_EQ(shortText, std::string(683, '#'));
  EXPECT_EQ(Base64Encode(t.data(), 0, shortText.data(), 0), 0u);
}

TEST(Base64, EncodesInPlace) {
  // The sizes leave one, two or no bytes over after the groups of three: 511 leaves one, 512
  // leaves two.
  for (size_t n : {1u, 2u, 3u, 511u, 512u}) {
    const auto data = Counting(n);
    std::vector<char> buf((n + 2) / 3 * 4);
    std::memcpy(buf.data(), data.data(), n);
    // Input and output share one buffer and the text is longer than the data: the four characters
    // of the first group would cover byte 3 before it is read if the encoder simply wrote
    // forwards.
    const uint32_t len = Base64Encode(reinterpret_cast<const uint8_t*>(buf.data()), static_cast<uint32_t>(n),
                                      buf.data(), static_cast<uint32_t>(buf.size()));
    EXPECT_EQ(std::string(buf.data(), len), Encode(data, static_cast<uint32_t>(buf.size()))) << n;
  }
}

TEST(Base64, DecoderRefusesMalformedTextsWithoutWritingPastTheResult) {
  const std::string good = Encode(Counting(512), 684);
  struct Case {
    const char* name;
    std::string text;
    // Kept apart from the text because the negative case passes a good text with a length of -4.
    int64_t length;
  } cases[] = {
      {"683 characters", good.substr(0, 683), 683},
      {"line break", good.substr(0, 100) + "\n" + good.substr(101), 684},
      {"foreign character", good.substr(0, 300) + "*" + good.substr(301), 684},
      {"= inside", good.substr(0, 40) + "=" + good.substr(41), 684},
      {"empty", "", 0},
      {"negative length", good, -4},
      {"pad then data", "AB=C", 4},
  };
  for (const auto& c : cases) {
    // The full result is 512 bytes, so out[512] is the first byte that no call may touch.
    std::vector<uint8_t> out(600, 0xEE);
    EXPECT_EQ(Base64Decode(c.text.data(), c.length, out.data()), 0) << c.name;
    EXPECT_EQ(out[512], 0xEE) << c.name;
  }
  std::vector<uint8_t> out(600, 0xEE);
  EXPECT_EQ(Base64Decode(good.data(), 684, out.data()), 512);
  EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 512), Counting(512));
  EXPECT_EQ(out[512], 0xEE);
  // Groups before a foreign character stay decoded.
  std::string bad = good;
  // Index 8 opens the third group. The two groups before it yield bytes 0 to 5, so out[5] is 5
  // while out[6] keeps its zero, although the call returns 0.
  bad[8] = '!';
  std::fill(out.begin(), out.end(), 0);
  EXPECT_EQ(Base64Decode(bad.data(), 684, out.data()), 0);
  EXPECT_EQ(out[5], 5);
  EXPECT_EQ(out[6], 0);
}

TEST(Bmp, SmallImageHeaderAndUnpaddedBottomUpRows) {
  const uint8_t image[6] = {1, 2, 3, 4, 5, 6};
  // 54 header bytes, 256 palette entries of four bytes and six pixels make 1084; the last four
  // bytes are guards.
  std::vector<uint8_t> bmp(1084 + 4, 0xEE);
  prindle::Raw2Bmp(bmp.data(), image, 3, 2);
  // The bytes 0x36, 4 at offset 10 are 0x0436 = 1078, where the pixels start. The file size field
  // at offset 2 stays zero.
  const uint8_t head[54] = {'B', 'M', 0, 0, 0, 0, 0, 0, 0, 0, 0x36, 4, 0, 0, 40, 0, 0, 0, 3, 0, 0, 0, 2, 0, 0, 0,
                            1, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(std::memcmp(bmp.data(), head, 54), 0);
  for (int i = 0; i < 256; ++i) {
    const uint8_t e[4] = {static_cast<uint8_t>(i), static_cast<uint8_t>(i), static_cast<uint8_t>(i), 0};
    ASSERT_EQ(std::memcmp(bmp.data() + 54 + 4 * i, e, 4), 0) << i;
  }
  // The last image row comes first, and the three-byte rows follow each other without being filled
  // up to four.
  const uint8_t rows[6] = {4, 5, 6, 1, 2, 3};
  EXPECT_EQ(std::memcmp(bmp.data() + 1078, rows, 6), 0);
  EXPECT_EQ(bmp[1084], 0xEE);
}

TEST(Bmp, FingerImageRoundTrip) {
  std::vector<uint8_t> image(92160);
  // The i / 256 term makes neighbouring rows differ. With i * 7 alone each row would be identical,
  // since 7 * 256 is a multiple of 256, and a wrong row order would pass.
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 7 + i / 256);
  std::vector<uint8_t> bmp(93238);
  prindle::Raw2Bmp(bmp.data(), image.data(), 256, 360);
  EXPECT_EQ(bmp[1078], image[359 * 256]);
  std::vector<uint8_t> back(92160);
  int32_t w = 0, h = 0;
  EXPECT_EQ(prindle::Bmp2Raw(bmp.data(), back.data(), &w, &h), 0);
  EXPECT_EQ(w, 256);
  EXPECT_EQ(h, 360);
  EXPECT_EQ(back, image);
}

TEST(Bmp, CraftedSizesCopyNothing) {
  std::vector<uint8_t> bmp(1078 + 16, 0);
  // 65536 * 65536 is 2^32, which becomes 0 in 32 bits. A zero or negative height answers 0, while
  // a zero or negative width answers -1.
  const struct {
    int32_t w, h;
    int rc;
  } cases[] = {{-4, 2, -1}, {0, 2, -1}, {65536, 65536, -1}, {4, 0, 0}, {4, -2, 0}};
  for (const auto& c : cases) {
    for (int i = 0; i < 4; ++i) {
      // Width and height are little-endian at offsets 18 and 22; the rest of the header stays
      // zero.
      bmp[18 + i] = static_cast<uint8_t>(static_cast<uint32_t>(c.w) >> (8 * i));
      bmp[22 + i] = static_cast<uint8_t>(static_cast<uint32_t>(c.h) >> (8 * i));
    }
    uint8_t image[16] = {};
    int32_t w = 0, h = 0;
    EXPECT_EQ(prindle::Bmp2Raw(bmp.data(), image, &w, &h), c.rc) << c.w << "x" << c.h;
    // The sizes are reported as read from the header even when the call answers -1.
    EXPECT_EQ(w, c.w);
    EXPECT_EQ(h, c.h);
  }
}

}  // namespace
