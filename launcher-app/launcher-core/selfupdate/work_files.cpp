#include "launcher-core/selfupdate/work_files.hpp"

#include <fcntl.h>

#include "launcher-core/files/safe_paths.hpp"
#include "platform/os/file_status.hpp"
#include "platform/os/nofollow.hpp"

namespace qelvo::selfupdate {

platform::OsError os_error_of(const files::ContentFileError& error) {
  if (error.kind == files::ContentFileError::Kind::Io) return error.io;
  return platform::OsError::custom(error.text());
}

Result<platform::UniqueFd, platform::OsError> create_work_file(const std::string& work_dir,
                                                               const std::string& name,
                                                               mode_t mode) {
  auto dir = files::open_directory_checked(work_dir);
  if (!dir) return err(os_error_of(dir.error()));
  // Non-blocking, so that a FIFO put at the name fails instead of waiting for a reader.
  auto fd = platform::open_at(dir->get(), name, O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK, mode);
  if (!fd) return err(fd.error());
  auto st = platform::status_of(fd->get());
  if (!st) return err(st.error());
  if (!st->is_regular()) {
    return err(os_error_of(files::ContentFileError::unsafe_path(files::join_path(work_dir, name))));
  }
  const int flags = ::fcntl(fd->get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd->get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return err(platform::OsError::last());
  }
  return std::move(*fd);
}

}  // namespace qelvo::selfupdate
