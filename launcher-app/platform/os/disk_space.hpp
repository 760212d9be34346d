// Free space for a path that may not exist yet.
#pragma once

#include <cstdint>
#include <string>

#include "platform/base/result.hpp"
#include "platform/os/error.hpp"

namespace qelvo::platform {

// Bytes available to an unprivileged user (f_bavail * f_frsize) on the file system of the nearest
// existing ancestor of `path` (the path itself when it exists). `path` should be absolute.
Result<std::uint64_t, OsError> available_bytes(const std::string& path);

}  // namespace qelvo::platform
