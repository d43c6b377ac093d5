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
  // One origin per line; "#" starts a comment. Missing file: nothing added.
  void AllowFromFile(const std::string& path);
  bool Allows(std::string_view origin) const;

 private:
  bool allowAll_ = false;
  std::vector<std::string> extra_;
};

}  // namespace selvane
