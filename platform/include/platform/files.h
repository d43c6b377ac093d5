#pragma once
// Files and folders that the service and the libraries read or keep private.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/api.h"

namespace qv::fs {

enum class ReadStatus {
  kOk,
  kMissing,     // no such file
  kNotRegular,  // a folder, FIFO, device or (with kNoFollow) a link
  kTooLarge,    // more than maxBytes
  kUntrusted,   // (with kTrusted) owned by someone else or writable by others
  kFailed,      // any other error
};

enum FileFlags : unsigned {
  kNoFollow = 1,  // a link in the last part of the path is refused
  kTrusted = 2,   // (reading) owned by this user or root, writable by no one else
  kAppend = 4,    // (writing) appended to instead of replaced
  kNoLinks = 8,   // (writing) an absolute path only, with no link in any part
  kOwnOnly = 16,  // (writing) an existing file only when it is this user's own with no other name; the
                  // file is left readable by its owner alone (mode 0600)
};

// Reads a whole regular file of at most maxBytes into out. Never blocks on a
// FIFO or device, which a caller holding a lock could not afford.
QV_PLATFORM_API ReadStatus ReadRegularFile(const std::string& path, size_t maxBytes, std::vector<uint8_t>& out,
                                           unsigned flags = 0);

// Makes the folder (mode 0700) when missing; true only when it is a real
// folder, not a link, owned by this user and writable by no one else.
QV_PLATFORM_API bool PrivateDirectory(const std::string& dir);

// Replaces (or with kAppend appends to) the content of the regular file at
// path, creating it for this user alone (mode 0600) when missing; in one
// write, so lines appended by several callers stay whole. False when it is no
// regular file, a link with kNoFollow, or cannot be written whole. Never
// blocks on a FIFO or device.
QV_PLATFORM_API bool WriteRegularFile(const std::string& path, const void* data, size_t size, unsigned flags = 0);
// A log file held open for appending lines and kept under a size bound:
// created with mode (for this user alone by default) when missing, never
// through a link in its last part, never blocking on a FIFO or device. The
// first line that would pass the bound is replaced by a note that says lines
// are dropped, for which room is kept; after the note nothing more is written.
// Whether the note is there is read from the file (its last line), so the
// rule holds for every object and process that writes the file.
class QV_PLATFORM_API BoundedLogFile {
 public:
  BoundedLogFile(const std::string& path, size_t limit, unsigned mode = 0600);
  ~BoundedLogFile();
  BoundedLogFile(const BoundedLogFile&) = delete;
  BoundedLogFile& operator=(const BoundedLogFile&) = delete;
  bool isOpen() const { return fd_ >= 0; }
  // line begins with a time stamp of stampSize bytes, which the note line
  // takes over: the note line is that stamp and then note (its line feed
  // included). One write per line, so the lines of several writers stay
  // whole; false when the line was not written.
  bool append(const std::string& line, size_t stampSize, const std::string& note);

 private:
  bool endsWithNote(size_t size, size_t stampSize, const std::string& note) const;

  int fd_ = -1;
  size_t limit_;
};

// True when path names a regular file itself (not a link to one).
QV_PLATFORM_API bool IsRegularFile(const std::string& path);

// True when dir is a folder itself (not a link) owned by this user, with no
// group or other bits.
QV_PLATFORM_API bool ClosedDirectory(const std::string& dir);
// The folder for this user's locks, shared state and private files, which no
// other user can make first: /run/user/<uid> when it is the user's own, else
// .qv-locks (made 0700) in the home of the password database (not $HOME,
// which two processes of one user may see differently) when that home is the
// user's own and closed to others' writes. Never a folder in one that all may
// write (/tmp, /dev/shm), where another user could take the name first. Empty
// when the user has neither (no session, no home of its own) or the folder
// is not closed to others (ClosedDirectory): callers then refuse, they never
// fall back to something less private.
QV_PLATFORM_API std::string UserPrivateFolder();
// A private folder (PrivateDirectory) for files of name in the user's private
// folder (UserPrivateFolder); empty when none.
QV_PLATFORM_API std::string PrivateTempDirectory(const std::string& name);

}  // namespace qv::fs

namespace qv::lib {

// Loads a shared library from an absolute path only: a search path could load
// someone else's code. nullptr when the path is relative or does not load.
QV_PLATFORM_API void* LoadByPath(const std::string& absolutePath);
QV_PLATFORM_API void* Symbol(void* library, const char* name);
QV_PLATFORM_API void Unload(void* library);

}  // namespace qv::lib
