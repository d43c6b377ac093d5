#pragma once
// The library's log "./wqlog.txt" in the process's current directory: one
// line per call, local time first. It records the reader's steps and the
// commands sent to bank cards, never a card's data.
#include <string>
#include <string_view>

namespace nymbra {

inline constexpr const char* kReaderLogFile = "./wqlog.txt";

// Appends "<time>:<message>\n" (printf style, GBK text); a line that cannot
// be written is lost.
void WriteReaderLog(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// A card number fit for the log: its first six and last four digits, the
// rest as '*'; a number of ten digits or fewer is all '*'.
std::string MaskCardNumber(std::string_view digits);

}  // namespace nymbra
