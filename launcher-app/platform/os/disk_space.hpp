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

// blocks * block_size, or 2^64 - 1 when the product does not fit: a volume that reports more free
// space than 64 bits count has at least that much.
std::uint64_t bytes_of_blocks(std::uint64_t blocks, std::uint64_t block_size);

}  // namespace qelvo::platform
