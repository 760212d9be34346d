#include "launcher-core/selfupdate/work_files.hpp"

#include <fcntl.h>

#include "launcher-core/files/safe_paths.hpp"
#include "platform/os/in_place_write.hpp"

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
  auto fd = platform::open_for_writing_in_place(dir->get(), name, O_WRONLY | O_CREAT | O_TRUNC,
                                                mode);
  if (!fd) {
    if (fd.error().kind == platform::InPlaceError::Kind::Unsafe) {
      return err(
          os_error_of(files::ContentFileError::unsafe_path(files::join_path(work_dir, name))));
    }
    return err(std::move(fd.error().error));
  }
  return std::move(*fd);
}

}  // namespace qelvo::selfupdate
