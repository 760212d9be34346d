// Files the launcher writes into its update working folder (the downloaded archive, the updater
// copies), through the safe-file layer: the folder chain is walked without following links and a
// file is created or truncated only as a regular file with one name, directly in that folder.
#pragma once

#include <sys/types.h>

#include <string>

#include "launcher-core/files/content_file_error.hpp"
#include "platform/base/result.hpp"
#include "platform/os/error.hpp"
#include "platform/os/fd.hpp"

namespace qelvo::selfupdate {

// The operating system's error for an I/O failure of the safe-file layer; its own text otherwise.
platform::OsError os_error_of(const files::ContentFileError& error);

// Opens `name` in `work_dir` for writing, created with `mode` when missing and truncated when
// present; a link, folder, FIFO or device at that name, or a file with a second name (a hard link
// planted there), is refused with the "redirected or unsafe" text of its path, before anything is
// truncated or written.
Result<platform::UniqueFd, platform::OsError> create_work_file(const std::string& work_dir,
                                                               const std::string& name,
                                                               mode_t mode);

}  // namespace qelvo::selfupdate
