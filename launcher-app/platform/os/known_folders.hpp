// The user's folders: the stand-ins for the local application-data and Documents known folders.
#pragma once

#include <string>

#include "platform/base/result.hpp"
#include "platform/os/error.hpp"

namespace qelvo::platform {

// $HOME, or the password database's home folder when HOME is unset or not absolute.
Result<std::string, OsError> home_dir();
// "Local application data": $XDG_DATA_HOME when set and absolute, else $HOME/.local/share.
Result<std::string, OsError> local_app_data_dir();
// Documents: XDG_DOCUMENTS_DIR from $XDG_CONFIG_HOME/user-dirs.dirs (default ~/.config), with
// "$HOME" expanded; else $HOME/Documents. The folder need not exist.
Result<std::string, OsError> documents_dir();
// The running program's own path (/proc/self/exe).
Result<std::string, OsError> current_executable();

}  // namespace qelvo::platform
