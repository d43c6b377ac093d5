#pragma once
// The library's log "./wqlog.txt" in the process's current directory: one
// line per call, local time first. It records the reader's steps and the
// commands sent to bank cards, never a card's data. It is kept under a size
// bound (kReaderLogLimit): lines that would pass it are dropped, and the file
// says so.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace qv::fs {
class BoundedLogFile;
}

namespace nymbra {

inline constexpr const char* kReaderLogFile = "./wqlog.txt";
inline constexpr size_t kReaderLogLimit = 8u << 20;

// Appends "<time>:<message>\n" (printf style, GBK text); a line that cannot
// be written is lost.
void WriteReaderLog(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// The log held open for one read of many lines: the lines of this thread go
// to that one open file until the outermost session ends.
class ReaderLogSession {
 public:
  ReaderLogSession();
  ~ReaderLogSession();
  ReaderLogSession(const ReaderLogSession&) = delete;
  ReaderLogSession& operator=(const ReaderLogSession&) = delete;

 private:
  std::unique_ptr<qv::fs::BoundedLogFile> file_;
};

// Tests bound the log lower; 0 restores kReaderLogLimit.
void SetReaderLogLimit(size_t bytes);

// A card number fit for the log: its first six and last four digits, the
// rest as '*'; a number of ten digits or fewer is all '*'.
std::string MaskCardNumber(std::string_view digits);

}  // namespace nymbra
