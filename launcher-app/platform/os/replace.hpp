// Durable renames: the stand-ins for a write-through replacing move and for publishing a file
// only where no file of that name exists yet.
#pragma once

#include <string>

#include "platform/base/result.hpp"
#include "platform/os/error.hpp"

namespace qelvo::platform {

// fsync of an open file.
Status<OsError> sync_file(int fd);
// fsync of a folder given by any descriptor of it (an O_PATH one included).
Status<OsError> sync_directory(int dirfd);

// renameat(from_dir, from, to_dir, to), replacing `to`; then fsync of the target folder (and of the
// source folder when it is a different one).
Status<OsError> rename_replacing(int from_dir, const std::string& from, int to_dir,
                                 const std::string& to);

enum class PublishOutcome { Published, NameTaken };
// Moves `from` to `to` only if nothing is at `to`: renameat2 with RENAME_NOREPLACE, or, where the
// file system does not support it, linkat + unlinkat of the source. A taken name answers NameTaken
// and leaves both names as they were. On success the target folder is synced.
Result<PublishOutcome, OsError> rename_no_replace(int from_dir, const std::string& from, int to_dir,
                                                  const std::string& to);

}  // namespace qelvo::platform
