// Writing into a file that already exists (appending to it, truncating it, rewriting it) changes
// the content behind every name the file has. A writer that opens an existing name that way
// therefore accepts only a regular file with exactly one link, checked through the descriptor it
// opened, so that what is checked is what is written: a symbolic link, folder, FIFO, socket or
// device at the name, and a hard link to some other file, are refused alike, and not one byte
// reaches the other name. Truncation waits until the check has passed. (A writer that cannot
// live with the refusal creates a new file exclusively and renames it over the name instead.)
#pragma once

#include <sys/types.h>

#include <string>

#include "platform/base/result.hpp"
#include "platform/os/error.hpp"
#include "platform/os/fd.hpp"
#include "platform/os/file_status.hpp"

namespace qelvo::platform {

// Why a name may not be written in place.
struct InPlaceError {
  enum class Kind {
    Unsafe,  // a link, folder, FIFO, socket or device at the name, or a file with another link
    Io,      // `error` (not-found included, when the name is missing and O_CREAT was not given)
  };
  Kind kind = Kind::Io;
  OsError error;  // for Io
};

// A regular file that no other name shares. No allocation: usable in a signal handler.
bool is_sole_regular_file(const FileStatus& status) noexcept;

// fstat of `fd`: Unsafe unless it is a regular file with exactly one link; a failed fstat is Io.
Status<InPlaceError> require_sole_regular_file(int fd);

// Opens `name` in `dirfd` (never through a final link, close-on-exec, no controlling terminal) with
// `flags`: O_WRONLY or O_RDWR, and any of O_CREAT, O_EXCL, O_APPEND, O_TRUNC, O_NONBLOCK. The open
// itself never blocks and never truncates; require_sole_regular_file then decides, and only after
// it has passed is the file truncated when `flags` hold O_TRUNC. O_NONBLOCK stays set on the
// answered descriptor only when `flags` hold it. A final link (ELOOP), a folder (EISDIR) and a FIFO
// without a reader (ENXIO) are Unsafe too; other open, truncate and fcntl failures are Io.
Result<UniqueFd, InPlaceError> open_for_writing_in_place(int dirfd, const std::string& name,
                                                         int flags, mode_t mode = 0);

}  // namespace qelvo::platform
