#include "launcher-core/files/content_file_error.hpp"

namespace qelvo::files {

ContentFileError ContentFileError::unsafe_path(std::string path) {
  ContentFileError e;
  e.kind = Kind::UnsafePath;
  e.path = std::move(path);
  return e;
}

ContentFileError ContentFileError::size_outside_limit(std::string path, std::uint64_t size,
                                                      std::uint64_t limit) {
  ContentFileError e;
  e.kind = Kind::SizeOutsideLimit;
  e.path = std::move(path);
  e.size = size;
  e.limit = limit;
  return e;
}

ContentFileError ContentFileError::changed_while_read(std::string path) {
  ContentFileError e;
  e.kind = Kind::ChangedWhileRead;
  e.path = std::move(path);
  return e;
}

ContentFileError ContentFileError::refuses_to_replace(std::string path) {
  ContentFileError e;
  e.kind = Kind::RefusesToReplace;
  e.path = std::move(path);
  return e;
}

ContentFileError ContentFileError::io_error(platform::OsError error) {
  ContentFileError e;
  e.kind = Kind::Io;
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
    case Kind::Io:
      break;
  }
  return "launcher content I/O failed: " + io.text();
}

std::string display_path(const std::string& path) {
  std::string out;
  out.reserve(path.size());
  const auto* s = reinterpret_cast<const unsigned char*>(path.data());
  const std::size_t n = path.size();
  std::size_t i = 0;
  while (i < n) {
    unsigned char c = s[i];
    std::size_t len = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    }
    bool valid = len > 0 && i + len <= n;
    for (std::size_t k = 1; valid && k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) valid = false;
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    if (valid) {
      if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
          (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))) {
        valid = false;
      }
    }
    if (valid) {
      out.append(path, i, len);
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

}  // namespace qelvo::files
