#pragma once
// Which web pages may use the service. A request without Origin comes from a
// local program and is served; a page's Origin must be allowed.
#include <string>
#include <string_view>
#include <vector>

namespace selvane {

class OriginPolicy {
 public:
  // Pages of http(s)://localhost, 127.0.0.1 and [::1] on any port.
  OriginPolicy() = default;
  // An exact origin ("https://kiosk.example:8443"), or "*" for every page.
  void Allow(std::string origin);
  // One origin per line; "#" starts a comment, blanks and CR are ignored. It
  // decides who may read cards, so only a regular file (not a link) of this
  // user or root that no one else may write is read: false, nothing added,
  // for any other. A missing file adds nothing and is fine.
  bool AllowFromFile(const std::string& path);
  bool Allows(std::string_view origin) const;

 private:
  bool allowAll_ = false;
  std::vector<std::string> extra_;
};

}  // namespace selvane
