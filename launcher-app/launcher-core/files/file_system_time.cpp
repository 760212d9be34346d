/*
 * Finds out what time a file system would stamp on a file now, by creating a file beside the given
 * path and reading its modification time. An unnamed file is tried first; a named probe follows
 * only where unnamed ones are not available. Every failure ends as an empty result, never as a
 * guess from the local clock.
 */
#include "launcher-core/files/file_system_time.hpp"

#include <fcntl.h>

#include "launcher-core/files/hook_points.hpp"
#include "launcher-core/files/leftover_temporaries.hpp"
#include "launcher-core/files/replace.hpp"
#include "launcher-core/files/safe_paths.hpp"
#include "platform/os/file_status.hpp"
#include "platform/os/nofollow.hpp"

namespace qelvo::files {
namespace {

// Goes into both the probe's name and the clean-up prefix, so that leftover probes are recognised.
constexpr std::string_view kProbeName = "qelvo-clock";

std::optional<FileSystemTime> time_of(int fd, std::uint64_t device) {
  auto st = platform::status_of(fd);
  // A file on another device is stamped by a different clock, so its time would say nothing about
  // the caller's file.
  if (!st || st->id.device != device) return std::nullopt;
  hook_points::coarse_times(*st);
  FileSystemTime time{st->modified_seconds, st->modified_nanoseconds};
  hook_points::file_system_clock(time);
  return time;
}

void clear_clock_files(int dir) {
  clear_ended_temporaries(dir, replacement_temporary_prefix(kProbeName));
}

// A named probe for file systems without unnamed files.
std::optional<FileSystemTime> named_probe(int dir, std::uint64_t device) {
  clear_clock_files(dir);
  const std::string name = next_temporary_name(kProbeName);
  auto fd = platform::open_at(dir, name, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (!fd) return std::nullopt;
  const std::optional<FileSystemTime> time = time_of(fd->get(), device);
  fd->reset();
  // A probe that cannot be removed gives no time, even though one was read.
  if (!platform::unlink_at(dir, name)) return std::nullopt;
  return time;
}

// The folder of `path`, opened by the safe-path rules; none where it cannot be.
std::optional<platform::UniqueFd> folder_of(const std::string& path) {
  auto absolute = absolute_lexical_path(path);
  if (!absolute) return std::nullopt;
  auto split = split_parent(*absolute);
  if (!split) return std::nullopt;
  auto dir = open_directory_checked(split->parent);
  if (!dir) return std::nullopt;
  return std::move(*dir);
}

}  // namespace

std::optional<FileSystemTime> file_system_time_beside(const std::string& path,
                                                      std::uint64_t device) {
  auto dir = folder_of(path);
  if (!dir) return std::nullopt;
  if (!hook_points::unnamed_files_refused()) {
    auto unnamed = platform::open_at(dir->get(), ".", O_RDWR | O_TMPFILE, 0600);
    if (unnamed) return time_of(unnamed->get(), device);
    // These three codes are taken to mean that unnamed files are unavailable here. Another error,
    // such as EACCES or EROFS, would stop a named file too, so no second attempt is made.
    const int code = unnamed.error().code;
    if (code != EOPNOTSUPP && code != EISDIR && code != EINVAL) return std::nullopt;
  }
  return named_probe(dir->get(), device);
}

void clear_clock_files_beside(const std::string& path) {
  if (auto dir = folder_of(path)) clear_clock_files(dir->get());
}

}  // namespace qelvo::files
