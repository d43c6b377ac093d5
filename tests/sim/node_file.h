#pragma once
// What stands for a simulated device's node, whose lock and record every
// handle of the device shares (platform/device_share.h): a file of its own,
// which users of any id may open, removed when it goes.
#include <string>

namespace sim {

class NodeFile {
 public:
  NodeFile();
  ~NodeFile();
  NodeFile(const NodeFile&) = delete;
  NodeFile& operator=(const NodeFile&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace sim
