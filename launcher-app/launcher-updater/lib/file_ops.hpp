// The small file primitives of the update journal library: path checks that never follow links,
// the sharing-retry rule, the replacing rename, directory creation and no-follow tree removal.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>
#include <utility>

#include "launcher-updater/lib/errors.hpp"
#include "platform/base/result.hpp"
#include "platform/os/error.hpp"
#include "platform/os/fd.hpp"

namespace qelvo::updater {

using platform::UniqueFd;

// The updater's view of a platform error.
IoError io_error(const platform::OsError& error);

// "dir/name"; a trailing separator of dir is not doubled.
std::string join_path(std::string_view dir, std::string_view name);

// The path itself, links not followed: absent (false), a directory (true), or the invalid-data
// error "expected an update directory". Other failures are returned as they are.
Result<bool, IoError> require_directory(const std::string& path);
// The same for a plain file ("expected a regular update file"); a FIFO, socket or device is
// refused.
Result<bool, IoError> require_regular_file(const std::string& path);

// How often and how far apart an operation under the sharing-retry rule is attempted.
struct RetryPolicy {
  int attempts = 300;
  std::chrono::milliseconds pause{100};
};

// Runs `attempt` (returning Status<IoError>) until it succeeds, fails with anything but a sharing
// conflict, or the attempts are used up; the last failure is returned.
template <typename F>
Status<IoError> with_sharing_retry(F&& attempt, const RetryPolicy& policy = {});

// Renames `from` over `to` (both checked as regular files, `to` may be absent) under the
// sharing-retry rule, then flushes the containing directory.
Status<IoError> replace_file(const std::string& from, const std::string& to);

// Flushes a directory's entries to the disk, through a descriptor of it (O_PATH included).
Status<IoError> sync_directory(int dir_fd);
// The same for a directory of which the caller holds no descriptor: opened by path.
Status<IoError> sync_directory(const std::string& path);

// The folder of `path`, opened (O_PATH) without following a link at its own last name, and the
// last name of `path`: the file calls that change the folder go through it, and so does its flush.
struct ParentFolder {
  UniqueFd fd;
  std::string name;
};
Result<ParentFolder, IoError> open_parent_folder(const std::string& path);
// The folder part of a path ("." when it has none).
std::string parent_path(std::string_view path);

// Creates a directory and every missing ancestor; existing directories are accepted.
Status<IoError> create_directories(const std::string& path);

// Removes a file (not a directory); a missing file is success.
Status<IoError> remove_file(const std::string& path);
// Removes a directory with everything in it without following any link inside it.
Status<IoError> remove_tree(const std::string& path);

// The absolute path with every link resolved.
Result<std::string, IoError> canonical_path(const std::string& path);

// Opens for reading without following a final link (close-on-exec, non-blocking open so that a
// FIFO swapped in cannot stall us); the open file must be a regular file.
Result<UniqueFd, IoError> open_regular_for_reading(const std::string& path);

// Opens `name` in the folder `dirfd` (AT_FDCWD with a path) for writing with `flags` (O_CREAT,
// O_TRUNC, O_APPEND as wanted) only when it is a regular file that no other name shares: a link,
// folder, FIFO or device at the name, or a file with a second link (a hard link planted there), is
// "expected a regular update file", and nothing is truncated or written. Non-blocking open, so a
// FIFO swapped in cannot stall us; the answered descriptor blocks.
Result<UniqueFd, IoError> open_regular_for_writing(int dirfd, const std::string& name, int flags,
                                                   mode_t mode);

// Sleeps between retries; tests may shorten the pause through RetryPolicy.
void retry_pause(std::chrono::milliseconds pause);

template <typename F>
Status<IoError> with_sharing_retry(F&& attempt, const RetryPolicy& policy) {
  for (int i = 1;; ++i) {
    Status<IoError> result = attempt();
    if (result.ok() || !result.error().is_sharing_conflict() || i >= policy.attempts) return result;
    retry_pause(policy.pause);
  }
}

}  // namespace qelvo::updater
