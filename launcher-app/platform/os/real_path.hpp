// A path with every symbolic link resolved.
#pragma once

#include <string>

#include "platform/base/result.hpp"
#include "platform/os/error.hpp"

namespace qelvo::platform {

// realpath: the absolute path of an existing object, links, "." and ".." resolved.
Result<std::string, OsError> real_path(const std::string& path);

}  // namespace qelvo::platform
