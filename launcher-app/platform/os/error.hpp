// The operating system's error, as every component shows it: the system message for the code
// followed by " (os error N)".
#pragma once

#include <cerrno>
#include <string>

namespace qelvo::platform {

struct OsError {
  int code = 0;         // errno value
  std::string message;  // when not empty, shown instead of the system message (no code suffix)

  // "No such file or directory (os error 2)"; or `message` when one was given.
  std::string text() const;
  // ENOENT or ENOTDIR: nothing at the path (an ancestor missing or not a folder included).
  bool is_not_found() const { return code == ENOENT || code == ENOTDIR; }

  // The calling thread's errno.
  static OsError last() { return OsError{errno, {}}; }
  static OsError of(int code) { return OsError{code, {}}; }
  // An error that has no system code (a short read, a malformed system file...).
  static OsError custom(std::string message, int code = EIO) {
    return OsError{code, std::move(message)};
  }
};

}  // namespace qelvo::platform
