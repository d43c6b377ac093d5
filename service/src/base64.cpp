/*
 * Converts bytes to Base64 text and back. For encoding, Base64Text splits the input into groups of
 * three and a tail, sizes the string and lets Base64Encode fill it. For decoding, Base64Decode
 * works out the output size from the closing signs and checks it before writing, and
 * Base64DecodeExact adds a range check and a required size. Both directions rest on one alphabet,
 * inverted into a table at compile time.
 */
#include "base64.h"

#include <array>

namespace selvane {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr uint8_t kInvalid = 0xFF;

// Inverts the alphabet: 'A' gives 0 and '/' gives 63. Other characters, '=' among them, keep 0xFF,
// which no real value reaches.
constexpr std::array<uint8_t, 256> MakeTable() {
  std::array<uint8_t, 256> t{};
  for (auto& v : t) v = kInvalid;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<uint8_t>(i);
  return t;
}
constexpr auto kTable = MakeTable();

// Tail characters are decoded without the alphabet check, as the encoder's
// peers expect; an invalid one counts as 0.
inline uint8_t TailValue(char c) {
  uint8_t v = kTable[static_cast<unsigned char>(c)];
  return v == kInvalid ? 0 : v;
}

}  // namespace

int Base64Encode(const uint8_t* src, char* dst, int tailKind, int outLen, int fullGroupBytes) {
  int o = 0;
  int i = 0;
  // Three bytes become four 6-bit indexes: 1, 2, 3 give 0, 16, 8, 3, written as "AQID".
  for (; i + 3 <= fullGroupBytes; i += 3) {
    uint8_t b0 = src[i], b1 = src[i + 1], b2 = src[i + 2];
    dst[o++] = kAlphabet[b0 >> 2];
    dst[o++] = kAlphabet[((b0 & 3) << 4) | (b1 >> 4)];
    dst[o++] = kAlphabet[((b1 & 15) << 2) | (b2 >> 6)];
    dst[o++] = kAlphabet[b2 & 63];
  }
  // A single byte leaves two bits for the second character, filled up with zeros: 0xFF gives 63
  // and 48, so "/w==".
  if (tailKind == 1) {
    uint8_t b0 = src[fullGroupBytes];
    dst[o++] = kAlphabet[b0 >> 2];
    dst[o++] = kAlphabet[(b0 & 3) << 4];
    dst[o++] = '=';
    dst[o++] = '=';
  } else if (tailKind == 2) {
    uint8_t b0 = src[fullGroupBytes], b1 = src[fullGroupBytes + 1];
    dst[o++] = kAlphabet[b0 >> 2];
    dst[o++] = kAlphabet[((b0 & 3) << 4) | (b1 >> 4)];
    dst[o++] = kAlphabet[(b1 & 15) << 2];
    dst[o++] = '=';
  }
  return outLen;
}

std::string Base64Text(const uint8_t* src, size_t size) {
  size_t full = size / 3 * 3;
  int tail = static_cast<int>(size - full);
  // Rounds up to whole groups of four: 4 bytes give full 3, tail 1 and 8 characters.
  size_t len = (size + 2) / 3 * 4;
  std::string out(len, '\0');
  Base64Encode(src, out.data(), tail, static_cast<int>(len), static_cast<int>(full));
  return out;
}

size_t Base64Decode(size_t count, uint8_t* dst, size_t capacity, const char* text) {
  size_t signs = 0;
  if (count >= 2 && text[count - 2] == '=')
    signs = 2;
  else if (count >= 1 && text[count - 1] == '=')
    signs = 1;
  // For "AQID/w==" there are 2 signs, 6 / 4 = 1 full group, 2 tail characters and 1 tail byte, so
  // 4 bytes in total.
  const size_t groups = (count - signs) / 4;
  const size_t tailChars = signs == 1 ? 3 : signs == 2 ? 2 : 0;
  const size_t tailBytes = signs == 1 ? 2 : signs == 2 ? 1 : 0;
  const size_t total = groups * 3 + tailBytes;
  // Five characters ending in one '=' would need 4 + 3 = 7 and are refused here, before the tail
  // could be read past the end.
  if (groups * 4 + tailChars > count || total > capacity || total == 0) return 0;

  size_t o = 0;
  for (size_t g = 0; g < groups; ++g) {
    const char* p = text + g * 4;
    uint8_t v[4];
    for (int k = 0; k < 4; ++k) {
      v[k] = kTable[static_cast<unsigned char>(p[k])];
      // Groups decoded before the bad character are already in dst, so its contents count only
      // when the answer is not 0.
      if (v[k] == kInvalid) return 0;
    }
    dst[o++] = static_cast<uint8_t>((v[0] << 2) | (v[1] >> 4));
    dst[o++] = static_cast<uint8_t>((v[1] << 4) | (v[2] >> 2));
    dst[o++] = static_cast<uint8_t>((v[2] << 6) | v[3]);
  }
  const char* p = text + groups * 4;
  if (signs == 1) {
    uint8_t a = TailValue(p[0]), b = TailValue(p[1]), c = TailValue(p[2]);
    dst[o++] = static_cast<uint8_t>((a << 2) | (b >> 4));
    dst[o++] = static_cast<uint8_t>((b << 4) | (c >> 2));
  } else if (signs == 2) {
    uint8_t a = TailValue(p[0]), b = TailValue(p[1]);
    dst[o++] = static_cast<uint8_t>((a << 2) | (b >> 4));
  }
  return o;
}

bool Base64DecodeExact(const std::string& data, size_t offset, size_t chars, uint8_t* dst, size_t size) {
  if (data.size() < offset + chars) return false;
  // Passing size as the capacity refuses longer text with 0, while shorter text gives a smaller
  // count; neither equals a non-zero size.
  return Base64Decode(chars, dst, size, data.data() + offset) == size;
}

}  // namespace selvane
