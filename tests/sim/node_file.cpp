#include "node_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace sim {

NodeFile::NodeFile() {
  char name[] = "/tmp/simnode-XXXXXX";
  int fd = ::mkstemp(name);
  if (fd < 0) return;
  ::fchmod(fd, 0666);
  ::close(fd);
  path_ = name;
}

NodeFile::~NodeFile() {
  if (!path_.empty()) ::unlink(path_.c_str());
}

}  // namespace sim
