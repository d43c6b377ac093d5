/*
 * Decides which page origins are served. Allow and AllowFromFile fill a wildcard flag and a list
 * of extra origins; Allows then tries the flag, the built-in loopback names and the list, and
 * refuses what none of them matches.
 */
#include "origin.h"

#include <sstream>
#include <vector>

#include "platform/files.h"
#include "text.h"

namespace selvane {
namespace {

bool IsLocalOrigin(std::string_view o) {
  for (std::string_view scheme : {"http://", "https://"}) {
    if (o.size() < scheme.size() || !EqualNoCase(o.substr(0, scheme.size()), scheme)) continue;
    std::string_view rest = o.substr(scheme.size());
    for (std::string_view host : {"localhost", "127.0.0.1", "[::1]"}) {
      if (rest.size() < host.size() || !EqualNoCase(rest.substr(0, host.size()), host)) continue;
      std::string_view port = rest.substr(host.size());
      if (port.empty()) return true;
      if (port[0] != ':' || port.size() < 2 || port.size() > 6) continue;
      bool digits = true;
      for (char c : port.substr(1)) digits = digits && c >= '0' && c <= '9';
      if (digits) return true;
    }
  }
  return false;
}

}  // namespace

void OriginPolicy::Allow(std::string origin) {
  if (origin == "*")
    allowAll_ = true;
  else
    extra_.push_back(std::move(origin));
}

bool OriginPolicy::AllowFromFile(const std::string& path) {
  constexpr size_t kMaxBytes = 64 * 1024;
  std::vector<uint8_t> bytes;
  auto status = qv::fs::ReadRegularFile(path, kMaxBytes, bytes, qv::fs::kNoFollow | qv::fs::kTrusted);
  if (status == qv::fs::ReadStatus::kMissing) return true;
  if (status != qv::fs::ReadStatus::kOk) return false;
  std::istringstream in(std::string(bytes.begin(), bytes.end()));
  std::string line;
  while (std::getline(in, line)) {
    // Without a '#', find gives npos and substr keeps the whole line.
    line = line.substr(0, line.find('#'));
    size_t b = line.find_first_not_of(" \t\r");
    size_t e = line.find_last_not_of(" \t\r");
    if (b == std::string::npos) continue;
    // Goes through Allow, so a line "*" in the file opens the service to every page too.
    Allow(line.substr(b, e - b + 1));
  }
  return true;
}

bool OriginPolicy::Allows(std::string_view origin) const {
  if (allowAll_ || IsLocalOrigin(origin)) return true;
  for (const auto& o : extra_)
    if (EqualNoCase(o, origin)) return true;
  return false;
}

}  // namespace selvane
