// Opens and directory walks that never follow a symbolic link.
//
// Paths given to the walks are absolute and clean ("/a/b/c": no "." or ".." components, no empty
// names other than from repeated slashes, which are skipped). A walk starts at "/" and opens each
// folder relative to the one before with O_PATH | O_NOFOLLOW, checking the opened object itself, so
// a folder on the way cannot be swapped for a link between the check and the next step. Every
// descriptor is close-on-exec.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.hpp"
#include "platform/os/error.hpp"
#include "platform/os/fd.hpp"
#include "platform/os/file_status.hpp"

namespace qelvo::platform {

// Why a walk stopped.
struct WalkError {
  enum class Kind {
    Unsafe,  // `path` exists but is not a plain folder (a link, a file, a FIFO/socket/device)
    Io,      // `error` (not-found included: `path` does not exist)
  };
  Kind kind = Kind::Io;
  std::string path;  // the walked path up to and including the component where it stopped
  OsError error;     // for Io
};

// Walks the absolute path from "/" and answers an O_PATH descriptor of its last folder.
// With create_missing, a missing folder is made (mkdirat, mode 0777 less the umask) and the walk
// goes on into it; a folder created concurrently by someone else is inspected like any other.
Result<UniqueFd, WalkError> open_directory_chain(std::string_view absolute_path,
                                                 bool create_missing = false);

// openat(dirfd, name, flags | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, mode). A final symbolic link fails
// with ELOOP. Pass O_NONBLOCK when a FIFO could be there, and check the kind with status_of.
Result<UniqueFd, OsError> open_at(int dirfd, const std::string& name, int flags, mode_t mode = 0);
// Opens a folder for reading (listing, fsync) from an O_PATH descriptor of it.
Result<UniqueFd, OsError> reopen_directory(int dir_path_fd);
// O_PATH | O_NOFOLLOW of `name` in `dirfd`: the object itself, whatever its kind.
Result<UniqueFd, OsError> open_path_at(int dirfd, const std::string& name);
// O_DIRECTORY | O_NOFOLLOW of the folder `name` in `dirfd` (O_PATH); a link or a non-folder is
// refused (ELOOP / ENOTDIR).
Result<UniqueFd, OsError> open_subdirectory_at(int dirfd, const std::string& name);

Status<OsError> make_directory_at(int dirfd, const std::string& name, mode_t mode = 0777);
Status<OsError> unlink_at(int dirfd, const std::string& name);
Status<OsError> remove_directory_at(int dirfd, const std::string& name);

struct DirEntry {
  std::string name;
  FileKind kind = FileKind::Other;  // the entry's own kind (links not followed)
};
// The entries of a folder (without "." and ".."), in the order the file system gives them.
// `dirfd` may be an O_PATH descriptor.
Result<std::vector<DirEntry>, OsError> list_directory(int dirfd);

// Removes everything inside the folder `dirfd` (any descriptor of it, O_PATH included), the folder
// itself staying. Sub-folders are opened with O_NOFOLLOW and emptied first, so a link inside is
// removed as a link and never followed. An entry that vanishes meanwhile is fine. The first failure
// stops the removal. Any depth is removed with a fixed number of descriptors and no path lengths:
// the walk goes down by name and back up through "..", and a step up that does not arrive at the
// folder it came from (a folder moved meanwhile) stops it with ESTALE.
Status<OsError> remove_directory_contents(int dirfd);

// Splits a clean absolute path into its names ("/a//b/" -> {"a", "b"}).
std::vector<std::string> path_names(std::string_view absolute_path);

}  // namespace qelvo::platform
