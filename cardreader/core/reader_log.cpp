/*
 * Stamps each message with the local time and appends it to a log file of bounded size. While a
 * thread has a session, its lines go to the session's open file; otherwise each line opens the
 * file for itself.
 */
#include "reader_log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <vector>

#include "id_card.h"
#include "platform/files.h"

namespace nymbra {

namespace {

std::atomic<size_t> gLimit{kReaderLogLimit};
thread_local qv::fs::BoundedLogFile* tLog = nullptr;

std::string Stamp() {
  std::time_t now = std::time(nullptr);
  std::tm t{};
  localtime_r(&now, &t);
  char stamp[80];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d:", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                t.tm_hour, t.tm_min, t.tm_sec);
  return stamp;
}

// The line that says lines are dropped, after its time stamp, in GBK; made
// once per bound.
const std::string& DroppedNote(size_t limit) {
  // Kept per thread, so no lock is needed. 0 can mean "not made yet" because SetReaderLogLimit
  // never stores 0.
  static thread_local size_t madeFor = 0;
  static thread_local std::string gbk;
  if (madeFor != limit) {
    char note[128];
    std::snprintf(note, sizeof note, "日志已达上限(%zu字节)，其余日志行不再记录", limit);
    gbk = Utf8ToGbk(note) + "\n";
    madeFor = limit;
  }
  return gbk;
}

// line begins with its time stamp, which the note takes over.
void Append(qv::fs::BoundedLogFile& file, const std::string& line, size_t stampSize) {
  file.append(line, stampSize, DroppedNote(gLimit.load()));
}

}  // namespace

ReaderLogSession::ReaderLogSession() {
  // A nested session leaves file_ null, which tells its destructor not to end the outer one.
  if (tLog) return;
  // Never through a planted link.
  file_ = std::make_unique<qv::fs::BoundedLogFile>(kReaderLogFile, gLimit.load());
  tLog = file_.get();
}

ReaderLogSession::~ReaderLogSession() {
  if (file_) tLog = nullptr;
}

void SetReaderLogLimit(size_t bytes) { gLimit = bytes ? bytes : kReaderLogLimit; }

void WriteReaderLog(const char* fmt, ...) {
  if (!fmt) return;
  std::va_list ap, ap2;
  va_start(ap, fmt);
  // The arguments are walked twice, to measure and to write, and a va_list cannot be used again
  // after vsnprintf.
  va_copy(ap2, ap);
  int n = std::vsnprintf(nullptr, 0, fmt, ap);
  va_end(ap);
  if (n < 0) {
    va_end(ap2);
    return;
  }
  std::string line = Stamp();
  size_t head = line.size();
  // The extra byte takes vsnprintf's terminator, which the newline then replaces.
  line.resize(head + static_cast<size_t>(n) + 1);
  std::vsnprintf(line.data() + head, static_cast<size_t>(n) + 1, fmt, ap2);
  va_end(ap2);
  line.back() = '\n';
  if (tLog) {
    Append(*tLog, line, head);
    return;
  }
  qv::fs::BoundedLogFile file(kReaderLogFile, gLimit.load());
  Append(file, line, head);
}

std::string MaskCardNumber(std::string_view digits) {
  std::string out(digits.size(), '*');
  // Sixteen digits keep 6 and 4 around six stars; eleven hide just one. With ten or fewer, the two
  // kept parts would show the whole number.
  if (digits.size() > 10) {
    out.replace(0, 6, digits.substr(0, 6));
    out.replace(out.size() - 4, 4, digits.substr(digits.size() - 4));
  }
  return out;
}

}  // namespace nymbra
