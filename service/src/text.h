#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace selvane {

// "%.2X " for each byte.
void HexDump(size_t count, std::string& out, const uint8_t* bytes);
// Zero-terminated UTF-16 into a 256-byte (Short: 100-byte) buffer: 1 when the
// UTF-8 form and its terminator fit, else 0 and nothing written. Unpaired
// surrogates become U+FFFD.
int Utf16ToUtf8(const char16_t* text, char* out /* 256 */);
int Utf16ToUtf8Short(const char16_t* text, char* out /* 100 */);
// GBK (code page 936) to UTF-8; bytes that do not convert become U+FFFD.
std::string GbkToUtf8(std::string_view gbk);
bool IsValidUtf8(std::string_view text);
// Invalid sequences become U+FFFD.
std::string MakeValidUtf8(std::string_view text);
// Reads as atoi does: white space, a sign, digits up to the first non-digit;
// values past the 32-bit range saturate, anything else gives 0.
int32_t ReadInteger(std::string_view text);
// ASCII letters compared without regard to case.
bool EqualNoCase(std::string_view a, std::string_view b);

}  // namespace selvane
