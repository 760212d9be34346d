// The SHA-256 digest texts that the content records share, and hashing of an open file.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "launcher-core/files/content_file_error.hpp"
#include "launcher-core/files/file_records.hpp"
#include "launcher-core/files/safe_paths.hpp"
#include "platform/base/result.hpp"
#include "platform/os/error.hpp"

namespace qelvo::files {

// 64 lower-case hexadecimal characters, or the digest's failure (sha256::digest_failure()).
Result<std::string, platform::OsError> sha256_hex(std::string_view bytes);

// Size and SHA-256 of an open file, read from its start in 1 MiB steps. `progress` gets the running
// byte count. Fewer or more bytes than `file.size`: ChangedWhileRead (`path`).
Result<FileIdentity, ContentFileError> identity_of_open_file(
    const OpenFile& file, const std::string& path,
    const std::function<void(std::uint64_t)>& progress = {});

}  // namespace qelvo::files
