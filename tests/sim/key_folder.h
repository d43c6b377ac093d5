#pragma once
// The scenario folder of the simulated USB keys (key_sim_platform.cpp) and
// its files, checked by the library and by keysim_server alike. A folder
// serves its owner alone: its server, socket, stand-in nodes and state are
// the owner's. It is used only when no one else can replace what lies in it:
// every folder on its path belongs to root or the owner, and one that others
// may write keeps their entries apart with the sticky bit; files in it are
// taken only when they are the owner's own (regular, one link; the socket a
// socket), and never through a link.
#include <sys/types.h>

#include <string>

namespace sim {

// The folder's path without links, when it is safe for this user; empty when
// not.
std::string CheckedKeyFolder(const std::string& path);

// A file of a checked folder, opened without following a link (flags as for
// open(2), O_NOFOLLOW and O_CLOEXEC added); -1 unless it is a regular file
// of this user with one link. A file that another user made in a sticky
// folder is refused, never used.
int OpenKeyFile(const std::string& folder, const char* name, int flags, mode_t mode = 0600);

// True when nothing the server would use in the folder belongs to someone
// else or is a link: a server that started there would not be refused.
bool KeyFilesUsable(const std::string& folder);

// The file's whole content through OpenKeyFile; false when it cannot be had
// (absent among them).
bool ReadKeyFile(const std::string& folder, const char* name, std::string* text);

}  // namespace sim
