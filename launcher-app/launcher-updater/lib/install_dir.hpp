// The install directory in canonical form, and the launcher executable in it.
#pragma once

#include <string>

#include "launcher-updater/lib/errors.hpp"
#include "platform/base/result.hpp"

namespace qelvo::updater {

// Resolves every link and checks that a plain directory is there; every failure is the
// install-directory error (a missing directory carries the not-found error).
Result<std::string, UpdaterError> resolve_install_dir(const std::string& path);

// The canonical install directory joined with the launcher file name.
std::string launcher_executable(const std::string& canonical_install_dir);

// Starts the launcher of the install directory without arguments, working directory the install
// directory, not waited for.
Status<IoError> start_launcher(const std::string& canonical_install_dir);

}  // namespace qelvo::updater
