#pragma once
// Daily log "<exe dir>/log/infoYYYY-MM-DD.log", one line "HH:MM:SS: message".
#include <ctime>
#include <string>

namespace selvane {

void WriteLog(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Folder of the daily files; defaults to the executable's directory plus
// "/log". Tests point it elsewhere.
void SetLogDirectory(std::string dir);
std::string LogDirectory();
// Bound of each day's file: the first line that would pass it is replaced by
// a note that says so, and no line follows the note until the date changes.
constexpr size_t kDefaultLogLimitBytes = 64u << 20;
void SetLogLimit(size_t bytes);
// Path of the file for the given local date.
std::string LogFilePath(const std::tm& local);
// "HH:MM:SS: message\n".
std::string FormatLogLine(const std::tm& local, const std::string& message);

// Folder of the running executable, or an empty text when unknown.
std::string ExeDirectory();

// Text safe for one log line: control bytes become \xNN, at most maxBytes
// bytes are kept (then "...").
std::string LogSafe(std::string_view text, size_t maxBytes = 300);

}  // namespace selvane
