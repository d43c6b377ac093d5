/*
 * Converts UTF-16 and GBK to UTF-8, checks and repairs UTF-8, and holds small helpers for hex,
 * numbers and name comparison. The converters and MakeValidUtf8 mark bad input with U+FFFD,
 * written through AppendUtf8. Utf8SequenceLength alone judges what is well formed, for IsValidUtf8
 * and MakeValidUtf8 alike, so repaired text passes the check.
 */
#include "text.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <iconv.h>
#include <strings.h>

namespace selvane {
namespace {

// Encodes one code point in one to four bytes: U+4E2D becomes E4 B8 AD. It does not check cp;
// callers must replace surrogates first.
void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string Utf16ToUtf8String(const char16_t* text, size_t maxUnits) {
  std::string out;
  for (size_t i = 0; i < maxUnits && text[i] != 0; ++i) {
    uint32_t u = text[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < maxUnits && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600. Both units are used up, hence the
      // extra step of i.
      AppendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (text[i + 1] - 0xDC00));
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      AppendUtf8(out, 0xFFFD);
    } else {
      AppendUtf8(out, u);
    }
  }
  return out;
}

int Utf16Into(const char16_t* text, char* out, size_t capacity) {
  // No limit on units: the text must end in a zero unit.
  std::string s = Utf16ToUtf8String(text, static_cast<size_t>(-1));
  // A capacity of 256 takes at most 255 bytes of UTF-8; longer text is refused, not cut.
  if (s.size() + 1 > capacity) return 0;
  std::memcpy(out, s.c_str(), s.size() + 1);
  return 1;
}

}  // namespace

void HexDump(size_t count, std::string& out, const uint8_t* bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out.clear();
  // Three characters a byte, as each pair is followed by a space, the last one too.
  out.reserve(count * 3);
  for (size_t i = 0; i < count; ++i) {
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 15];
    out += ' ';
  }
}


int Utf16ToUtf8(const char16_t* text, char* out) { return Utf16Into(text, out, 256); }
int Utf16ToUtf8Short(const char16_t* text, char* out) { return Utf16Into(text, out, 100); }

std::string GbkToUtf8(std::string_view gbk) {
  std::string out;
  iconv_t cd = iconv_open("UTF-8", "GBK");
  // Without a converter the answer is empty, even for text that is not.
  if (cd == reinterpret_cast<iconv_t>(-1)) return out;
  size_t i = 0;
  char buf[256];
  while (i < gbk.size()) {
    char* in = const_cast<char*>(gbk.data() + i);
    size_t inLeft = gbk.size() - i;
    char* o = buf;
    size_t oLeft = sizeof buf;
    size_t r = iconv(cd, &in, &inLeft, &o, &oLeft);
    out.append(buf, static_cast<size_t>(o - buf));
    // Resume where iconv stopped. A full buf (E2BIG) is no error: its content is already in out
    // and the loop goes on.
    i = gbk.size() - inLeft;
    if (r == static_cast<size_t>(-1) && errno != E2BIG) {
      // An undecodable or cut-off byte: mark it and go on after it.
      AppendUtf8(out, 0xFFFD);
      ++i;
      // Puts the converter back in its initial state after the error.
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
  }
  iconv_close(cd);
  return out;
}

namespace {

// Length of the well-formed UTF-8 sequence at s[i], or 0.
size_t Utf8SequenceLength(std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  // Counts the bytes after the first one, so i + n is the index of the last.
  size_t n;
  uint32_t cp;
  if (c < 0x80) return 1;
  if ((c & 0xE0) == 0xC0) {
    n = 1;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    n = 2;
    cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    n = 3;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + n >= s.size()) return 0;
  for (size_t k = 1; k <= n; ++k) {
    unsigned char d = static_cast<unsigned char>(s[i + k]);
    if ((d & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (d & 0x3F);
  }
  // Refuses overlong forms, surrogates and values past U+10FFFF: C0 AF would decode to 0x2F, which
  // fits in one byte.
  if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF ||
      (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  return n + 1;
}

}  // namespace

bool IsValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t n = Utf8SequenceLength(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string MakeValidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t n = Utf8SequenceLength(s, i);
    if (n == 0) {
      AppendUtf8(out, 0xFFFD);
      // Skips one byte, not the whole broken sequence: a cut-off E4 B8 becomes two marks, and a
      // good character right after it is kept.
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

// Reads as atoi does: white space, a sign, digits up to the first non-digit;
// values past the 32-bit range saturate.
int32_t ReadInteger(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  int64_t v = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    v = v * 10 + (s[i] - '0');
    // Clamped at each digit, so v * 10 cannot overflow however long the text. The bound is
    // 2147483648, one past INT32_MAX, so that a negative number can still reach INT32_MIN.
    if (v > int64_t(INT32_MAX) + 1) v = int64_t(INT32_MAX) + 1;
  }
  if (negative) return static_cast<int32_t>(-v);
  return v > INT32_MAX ? INT32_MAX : static_cast<int32_t>(v);
}

bool EqualNoCase(std::string_view a, std::string_view b) {
  // Sizes first: a prefix is not a match, and the views need not end in a zero byte.
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace selvane
