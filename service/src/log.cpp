/*
 * Formats printf-style messages, stamps them with the local time and appends them to the current
 * day's file. WriteLog runs the whole path: it builds the text, resolves the folder, then hands
 * line, limit and closing note to the bounded file under gWriteMutex. The folder is settled once,
 * by SetLogDirectory or by the first LogDirectory call, under a mutex of its own, and the limit is
 * atomic.
 */
#include "log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <sys/stat.h>

#include "platform/files.h"
#include "platform/process.h"

namespace selvane {
namespace {

std::mutex gDirMutex;
std::string gDir;
bool gDirSet = false;

std::atomic<size_t> gLimit{kDefaultLogLimitBytes};
// The connections' lines go one at a time, so the bound holds among them
// even when the file's own lock cannot be had.
std::mutex gWriteMutex;

constexpr char kDroppedNote[] = "日志已达上限(%zu字节)，本日其余日志行不再记录";

}  // namespace

std::string ExeDirectory() { return qv::proc::ExecutableDirectory(); }

void SetLogDirectory(std::string dir) {
  std::lock_guard<std::mutex> lock(gDirMutex);
  gDir = std::move(dir);
  gDirSet = true;
}

void SetLogLimit(size_t bytes) { gLimit = bytes; }

std::string LogDirectory() {
  std::lock_guard<std::mutex> lock(gDirMutex);
  // The flag, not the text, tells whether the folder is settled: an empty folder is a valid
  // outcome, and WriteLog then drops its lines.
  if (!gDirSet) {
    std::string exe = ExeDirectory();
    gDir = exe.empty() ? std::string() : exe + "/log";
    gDirSet = true;
  }
  return gDir;
}

std::string LogFilePath(const std::tm& t) {
  char name[64];
  std::snprintf(name, sizeof name, "/info%04d-%02d-%02d.log", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
  return LogDirectory() + name;
}

std::string FormatLogLine(const std::tm& t, const std::string& message) {
  char stamp[16];
  std::snprintf(stamp, sizeof stamp, "%02d:%02d:%02d", t.tm_hour, t.tm_min, t.tm_sec);
  std::string line = std::string(stamp) + ": " + message;
  line += '\n';
  return line;
}

void WriteLog(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  // The first pass only measures. It uses up its argument list, so it runs on a copy and leaves
  // args for the second pass.
  int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string message;
  if (n > 0) {
    // One byte more for the terminator that vsnprintf writes; the second resize cuts it off.
    message.resize(static_cast<size_t>(n) + 1);
    std::vsnprintf(message.data(), message.size(), format, args);
    message.resize(static_cast<size_t>(n));
  }
  va_end(args);

  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  std::string dir = LogDirectory();
  if (dir.empty()) return;
  ::mkdir(dir.c_str(), 0750);  // a missing folder would lose every line
  std::string path = LogFilePath(local);
  std::string line = FormatLogLine(local, message);
  const size_t limit = gLimit.load();
  char note[160];
  std::snprintf(note, sizeof note, kDroppedNote, limit);
  // Opened and closed for this line alone; "HH:MM:SS: " comes before the
  // message and a line feed after it.
  const size_t stampSize = line.size() - message.size() - 1;
  std::lock_guard<std::mutex> lock(gWriteMutex);
  qv::fs::BoundedLogFile file(path, limit, 0640);
  file.append(line, stampSize, std::string(note) + "\n");
}

std::string LogSafe(std::string_view text, size_t maxBytes) {
  std::string out;
  size_t n = text.size() < maxBytes ? text.size() : maxBytes;
  out.reserve(n + 8);
  for (size_t i = 0; i < n; ++i) {
    // Unsigned, so that UTF-8 bytes from 0x80 up do not compare as below 0x20.
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\x%02X", c);
      out += esc;
    } else {
      out += static_cast<char>(c);
    }
  }
  // maxBytes counts input bytes; the result can be longer, as an escaped byte takes four
  // characters.
  if (n < text.size()) out += "...";
  return out;
}

}  // namespace selvane
