#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace selvane {

// Writes the Base64 text of the first fullGroupBytes bytes (a multiple of 3)
// and then, for tailKind 1, two characters and "==", for tailKind 2, three
// characters and "=". Writes no terminator; returns outLen as given.
int Base64Encode(const uint8_t* src, char* dst, int tailKind, int outLen, int fullGroupBytes);
// The whole of size bytes as Base64 text.
std::string Base64Text(const uint8_t* src, size_t size);

// Decodes count characters of text into dst, which holds capacity bytes.
// Answers the number of bytes written, or 0 when a character of a full group
// is outside the alphabet, the text is cut short or the bytes would not fit.
size_t Base64Decode(size_t count, uint8_t* dst, size_t capacity, const char* text);
// Decodes exactly `size` bytes from the first `chars` characters of data
// starting at offset; false when the data is shorter or decodes to another size.
bool Base64DecodeExact(const std::string& data, size_t offset, size_t chars, uint8_t* dst, size_t size);

}  // namespace selvane
