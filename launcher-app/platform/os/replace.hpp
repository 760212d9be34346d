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
// Moves `from` to `to` only if nothing is at `to`, in the first way the file system allows:
// - renameat2 with RENAME_NOREPLACE;
// - linkat, then unlinkat of the source (a failed unlink leaves the file under both names);
// - where it has neither (FAT and exFAT through a userspace driver), a look at `to` without
//   following a link, then a plain renameat. Whatever appears at `to` between the look and
//   the rename is replaced: every caller holds a lock that every launcher writer of `to` holds.
// A taken name answers NameTaken and leaves both names as they were. On success the target folder
// (and the source folder when it is another one) is synced.
Result<PublishOutcome, OsError> rename_no_replace(int from_dir, const std::string& from, int to_dir,
                                                  const std::string& to);

// linkat(from_dir, from, to_dir, to, 0): a new name that never replaces (EEXIST where it is taken).
Status<OsError> link_at(int from_dir, const std::string& from, int to_dir, const std::string& to);
// True for the answers of a link on a file system that has no hard links (EPERM, EOPNOTSUPP,
// ENOSYS).
bool means_no_hard_links(const OsError& error);

}  // namespace qelvo::platform
