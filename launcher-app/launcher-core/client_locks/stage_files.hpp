// Lock files and stage files of the content and installation code: an exclusive whole-file lock
// that waits, stage files created new, publication of a stage under its final name without ever
// replacing a file, and removal of a stage only while its path still names the same file object.
#pragma once

#include <string>

#include "launcher-core/files/content_file_error.hpp"
#include "launcher-core/files/safe_paths.hpp"
#include "launcher-core/locks/lock_files.hpp"
#include "platform/base/result.hpp"
#include "platform/os/error.hpp"
#include "platform/os/fd.hpp"

namespace qelvo::client_locks {

using files::ContentFileError;
using files::VolumeFileId;

// Opens or creates the lock file (never through a link, parents made where missing), requires
// exactly one link, waits without a time limit for an exclusive lock, and re-checks that the path
// still names the locked file. Dropping the guard releases the lock.
Result<locks::LockFileGuard, ContentFileError> lock_file_exclusive(const std::string& lock_path);

// Creates a new file at `path` for reading and writing (never opens an existing one, never follows
// a link). A taken name fails with EEXIST.
Result<platform::UniqueFd, platform::OsError> create_stage_file(const std::string& path);

// Renames the stage to `final_path` without replacing an existing file (RefusesToReplace when the
// name is taken; the caller holds a lock that every launcher writer of `final_path` holds, see
// files::publish_without_replace), then opens the final path and requires it to name the stage's
// file object (ChangedWhileRead otherwise). The stage descriptor is consumed, and closed only after
// that comparison. Returns the published file, open for reading and locked with
// platform::lock_for_reading (exclusively, through a descriptor open for reading and writing,
// unless this process may not write the file).
Result<platform::UniqueFd, ContentFileError> publish_stage(platform::UniqueFd stage,
                                                           const std::string& stage_path,
                                                           const std::string& final_path);
// publish_stage for a caller that looks at the stage after a failed publication (to remove it
// while it still names the file): the stage is closed once the final name has been compared with
// it, and a publication that fails before that comparison succeeds leaves it open with the caller.
Result<platform::UniqueFd, ContentFileError> publish_held_stage(platform::UniqueFd& stage,
                                                                const std::string& stage_path,
                                                                const std::string& final_path);

// After a failed publish_stage: true when nothing is at `final_path` and `stage_path` still names
// the stage's file object `stage` (both looked at without following a link), so the stage never
// had the final name. Any other finding, or a look that fails, answers false.
bool stage_never_published(const std::string& stage_path, const std::string& final_path,
                           const VolumeFileId& stage);

// Removes `path` only while it is a regular file with that identity. A missing path is success
// (nothing to remove); a folder, a link or another file object is ChangedWhileRead.
Status<ContentFileError> remove_stage_if_same(const std::string& path, const VolumeFileId& id);
// The same removal for the file object of an open descriptor.
Status<ContentFileError> remove_stage_by_handle(int fd, const std::string& path);

}  // namespace qelvo::client_locks
