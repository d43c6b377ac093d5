#pragma once
// What stands for a simulated device's node, whose lock and mark every
// handle of the device shares (platform/device_share.h): a file of its own,
// which users of any id may open, removed when it goes.
#include <string>

namespace sim {

class NodeFile {
 public:
  NodeFile();
  // A node at a path of a test's folder, made when missing and left there
  // (processes that end with _exit remove nothing).
  explicit NodeFile(std::string path);
  ~NodeFile();
  NodeFile(const NodeFile&) = delete;
  NodeFile& operator=(const NodeFile&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  bool owned_ = true;
};

}  // namespace sim
