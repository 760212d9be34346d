/*
 * Builds the errors of the safe-file layer and turns them into display text. One factory per kind
 * fills just the fields that its message uses, and text() picks the wording by kind, so a new kind
 * needs a change in both places.
 */
#include "launcher-core/files/content_file_error.hpp"

#include "platform/base/utf8.hpp"

namespace qelvo::files {

namespace {

// Shared by the kinds that name a path; size and limit stay 0 unless the caller sets them.
ContentFileError naming(ContentFileError::Kind kind, std::string path) {
  ContentFileError e;
  e.kind = kind;
  e.path = std::move(path);
  return e;
}

}  // namespace

ContentFileError ContentFileError::unsafe_path(std::string path) {
  return naming(Kind::UnsafePath, std::move(path));
}

ContentFileError ContentFileError::size_outside_limit(std::string path, std::uint64_t size,
                                                      std::uint64_t limit) {
  // The message gives the allowed range from 1, so an empty file is reported too: size 0 with
  // limit 10 reads "has size 0, outside 1..=10".
  ContentFileError e = naming(Kind::SizeOutsideLimit, std::move(path));
  e.size = size;
  e.limit = limit;
  return e;
}

ContentFileError ContentFileError::changed_while_read(std::string path) {
  return naming(Kind::ChangedWhileRead, std::move(path));
}

ContentFileError ContentFileError::refuses_to_replace(std::string path) {
  return naming(Kind::RefusesToReplace, std::move(path));
}

ContentFileError ContentFileError::io_error(platform::OsError error) {
  ContentFileError e;
  e.kind = Kind::Io;
  // The path stays empty here; the system error supplies the whole detail.
  e.io = std::move(error);
  return e;
}

std::string ContentFileError::text() const {
  switch (kind) {
    case Kind::UnsafePath:
      return "launcher content path is redirected or unsafe: " + display_path(path);
    case Kind::SizeOutsideLimit:
      return "launcher content file " + display_path(path) + " has size " + std::to_string(size) +
             ", outside 1..=" + std::to_string(limit);
    case Kind::ChangedWhileRead:
      return "launcher content file changed while it was read: " + display_path(path);
    case Kind::RefusesToReplace:
      return "launcher content refuses to replace existing output: " + display_path(path);
    // Leaves the switch for the return below, which also gives the function a result after the
    // last case.
    case Kind::Io:
      break;
  }
  return "launcher content I/O failed: " + io.text();
}

std::string display_path(const std::string& path) {
  // Converts a copy for display; the stored path keeps its original bytes.
  return utf8::to_valid(path, utf8::Substitute::EachByte);
}

}  // namespace qelvo::files
