#pragma once
// A device node as the project's udev rule makes a key's: crw-rw----
// root:<group> and an access list giving the logged-in user rw (what the
// uaccess tag does), with the numbers of /dev/null so that opening and
// writing it harm nothing. Needs root; the kernel alone then decides who
// may open it, so the users may be ids no account has.
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/types.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace sim {

// user::rw, user:<uid>:rw, group::rw, mask::rw, other::- (the access list's
// form in the kernel: a version, then tag, rights and id of each entry).
inline bool GiveNodeAccess(const std::string& node, uid_t uid) {
  struct Entry {
    uint16_t tag, perm;
    uint32_t id;
  };
  constexpr uint32_t kNoId = 0xFFFFFFFF;
  const Entry entries[] = {{0x01, 6, kNoId}, {0x02, 6, uid}, {0x04, 6, kNoId}, {0x10, 6, kNoId}, {0x20, 0, kNoId}};
  std::vector<uint8_t> acl(4 + sizeof entries);
  const uint32_t version = 2;
  std::memcpy(acl.data(), &version, 4);
  std::memcpy(acl.data() + 4, entries, sizeof entries);
  return ::setxattr(node.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) == 0;
}

// The node made with access for uid; false (errno set) when this system
// cannot make it (no root, a file system without nodes or access lists).
inline bool MakeKeyNode(const std::string& node, gid_t group, uid_t uid) {
  return ::mknod(node.c_str(), S_IFCHR | 0660, ::makedev(1, 3)) == 0 && ::chown(node.c_str(), 0, group) == 0 &&
         ::chmod(node.c_str(), 0660) == 0 && GiveNodeAccess(node, uid);
}

}  // namespace sim
