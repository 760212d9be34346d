#include "launcher-core/errorlog/error_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <system_error>

#include "launcher-core/locks/own_folder.hpp"
#include "platform/base/utf8.hpp"
#include "platform/os/fd.hpp"
#include "platform/os/file_status.hpp"
#include "platform/os/in_place_write.hpp"
#include "platform/os/nofollow.hpp"

namespace qelvo::errorlog {
namespace {

constexpr const char* kLogFolder = "logs";
constexpr const char* kLogFile = "launcher-errors.log";

bool is_control(std::uint32_t cp) { return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F); }

}  // namespace

std::string error_log_path(const std::string& data_dir) {
  return (std::filesystem::path(data_dir) / kLogFolder / kLogFile).string();
}

std::string format_error_line(std::int64_t unix_seconds, std::string_view context,
                              std::string_view message) {
  std::string line = std::to_string(unix_seconds);
  line += ' ';
  line += context;
  line += ": ";
  std::size_t i = 0;
  for (std::size_t count = 0; i < message.size() && count < kMaxMessageChars; ++count) {
    const char32_t cp = utf8::next(message, i);
    utf8::append(line, is_control(cp) ? 0x20 : cp);
  }
  line += '\n';
  return line;
}

void append_error_log(const std::string& data_dir, std::string_view context,
                      std::string_view message) {
  // The data folder is the launcher's own: opened, and made when missing, without following a link.
  auto own = locks::open_own_folder(data_dir);
  if (!own) return;
  const platform::UniqueFd& data = own->fd;
  if (::mkdirat(data.get(), kLogFolder, 0777) != 0 && errno != EEXIST) return;
  // Neither the folder nor the file is ever followed when it is a link, and a file that shares its
  // content with another name (a hard link) is left alone: the line would land in the other file.
  auto logs = platform::open_subdirectory_at(data.get(), kLogFolder);
  if (!logs) return;
  auto fd = platform::open_for_writing_in_place(logs->get(), kLogFile,
                                                O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (!fd) return;
  auto st = platform::status_of(fd->get());
  if (!st) return;
  if (st->size >= kMaxLogBytes && ::ftruncate(fd->get(), 0) != 0) return;
  const std::string line =
      format_error_line(static_cast<std::int64_t>(std::time(nullptr)), context, message);
  (void)platform::write_all(fd->get(), line.data(), line.size());
}

}  // namespace qelvo::errorlog
