#include "reader_log.h"

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <vector>

#include "platform/files.h"

namespace nymbra {

void WriteReaderLog(const char* fmt, ...) {
  if (!fmt) return;
  std::time_t now = std::time(nullptr);
  std::tm t{};
  localtime_r(&now, &t);
  char stamp[80];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                t.tm_hour, t.tm_min, t.tm_sec);
  std::va_list ap, ap2;
  va_start(ap, fmt);
  va_copy(ap2, ap);
  int n = std::vsnprintf(nullptr, 0, fmt, ap);
  va_end(ap);
  if (n < 0) {
    va_end(ap2);
    return;
  }
  std::string line = std::string(stamp) + ":";
  size_t head = line.size();
  line.resize(head + static_cast<size_t>(n) + 1);
  std::vsnprintf(line.data() + head, static_cast<size_t>(n) + 1, fmt, ap2);
  va_end(ap2);
  line.back() = '\n';
  // Never through a planted link; one write keeps concurrent lines whole.
  qv::fs::WriteRegularFile(kReaderLogFile, line.data(), line.size(), qv::fs::kNoFollow | qv::fs::kAppend);
}

std::string MaskCardNumber(std::string_view digits) {
  std::string out(digits.size(), '*');
  if (digits.size() > 10) {
    out.replace(0, 6, digits.substr(0, 6));
    out.replace(out.size() - 4, 4, digits.substr(digits.size() - 4));
  }
  return out;
}

}  // namespace nymbra
