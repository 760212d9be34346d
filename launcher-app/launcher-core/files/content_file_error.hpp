// The one error of the safe-file layer, with the texts every caller copies into its own messages.
#pragma once

#include <cstdint>
#include <string>

#include "platform/os/error.hpp"

namespace qelvo::files {

struct ContentFileError {
  enum class Kind {
    UnsafePath,        // "launcher content path is redirected or unsafe: <path>"
    SizeOutsideLimit,  // "launcher content file <path> has size <size>, outside 1..=<limit>"
    ChangedWhileRead,  // "launcher content file changed while it was read: <path>"
    RefusesToReplace,  // "launcher content refuses to replace existing output: <path>"
    Io,                // "launcher content I/O failed: <system error text>"
  };
  Kind kind = Kind::Io;
  std::string path;  // a copy of the path the operation names (not used by Io)
  std::uint64_t size = 0;
  std::uint64_t limit = 0;
  platform::OsError io;  // for Io

  static ContentFileError unsafe_path(std::string path);
  static ContentFileError size_outside_limit(std::string path, std::uint64_t size,
                                             std::uint64_t limit);
  static ContentFileError changed_while_read(std::string path);
  static ContentFileError refuses_to_replace(std::string path);
  static ContentFileError io_error(platform::OsError error);

  // The display text; bytes of the path that are not valid UTF-8 are shown as U+FFFD.
  std::string text() const;
  bool is_not_found() const { return kind == Kind::Io && io.is_not_found(); }
};

inline std::string format_content_file_error(const ContentFileError& e) { return e.text(); }

// Path text for messages: valid UTF-8 unchanged, every invalid byte sequence as U+FFFD.
std::string display_path(const std::string& path);

}  // namespace qelvo::files
