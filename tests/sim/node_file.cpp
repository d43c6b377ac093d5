/*
 * Makes sure a file exists on disk at construction, closes it at once and keeps only its path.
 */
#include "node_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <utility>

namespace sim {

NodeFile::NodeFile() {
  char name[] = "/tmp/simnode-XXXXXX";
  int fd = ::mkstemp(name);
  if (fd < 0) return;
  ::fchmod(fd, 0666);
  ::close(fd);
  // Set last, so an empty path tells the destructor there is nothing to unlink.
  path_ = name;
}

NodeFile::NodeFile(std::string path) : path_(std::move(path)), owned_(false) {
  int fd = ::open(path_.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0666);
  if (fd >= 0) ::close(fd);
}

NodeFile::~NodeFile() {
  if (owned_ && !path_.empty()) ::unlink(path_.c_str());
}

}  // namespace sim
