#include "launcher-core/errorlog/error_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <system_error>

#include "platform/os/fd.hpp"
#include "platform/os/file_status.hpp"
#include "platform/os/nofollow.hpp"

namespace qelvo::errorlog {
namespace {

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Decodes one character at `i` (invalid bytes as U+FFFD, one byte each) and advances `i`.
std::uint32_t next_char(std::string_view s, std::size_t& i) {
  const auto c = static_cast<unsigned char>(s[i]);
  std::size_t len = 0;
  std::uint32_t cp = 0;
  if (c < 0x80) {
    ++i;
    return c;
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
  bool valid = len > 0 && i + len <= s.size();
  for (std::size_t k = 1; valid && k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) valid = false;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (valid && ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
                (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)))) {
    valid = false;
  }
  if (!valid) {
    ++i;
    return 0xFFFD;
  }
  i += len;
  return cp;
}

bool is_control(std::uint32_t cp) { return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F); }

}  // namespace

std::string format_error_line(std::int64_t unix_seconds, std::string_view context,
                              std::string_view message) {
  std::string line = std::to_string(unix_seconds);
  line += ' ';
  line += context;
  line += ": ";
  std::size_t i = 0;
  for (std::size_t count = 0; i < message.size() && count < kMaxMessageChars; ++count) {
    const std::uint32_t cp = next_char(message, i);
    append_utf8(line, is_control(cp) ? 0x20 : cp);
  }
  line += '\n';
  return line;
}

void append_error_log(const std::string& data_dir, std::string_view context,
                      std::string_view message) {
  std::error_code ec;
  std::filesystem::create_directories(data_dir, ec);
  if (ec) return;
  platform::UniqueFd data(::open(data_dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!data) return;
  if (::mkdirat(data.get(), "logs", 0777) != 0 && errno != EEXIST) return;
  // Neither the folder nor the file is ever followed when it is a link.
  auto logs = platform::open_subdirectory_at(data.get(), "logs");
  if (!logs) return;
  auto fd = platform::open_at(logs->get(), "launcher-errors.log",
                              O_WRONLY | O_CREAT | O_APPEND | O_NONBLOCK, 0600);
  if (!fd) return;
  auto st = platform::status_of(fd->get());
  if (!st || !st->is_regular()) return;
  if (st->size >= kMaxLogBytes && ::ftruncate(fd->get(), 0) != 0) return;
  const std::string line =
      format_error_line(static_cast<std::int64_t>(std::time(nullptr)), context, message);
  (void)platform::write_all(fd->get(), line.data(), line.size());
}

}  // namespace qelvo::errorlog
