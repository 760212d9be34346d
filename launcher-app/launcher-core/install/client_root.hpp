// The identity of a client folder, shared by the install marker and the game archive receipt:
// SHA-256 over "QELVO CLIENT ROOT V1", one NUL byte and the canonical path in UTF-16LE.
#pragma once

#include <string>

#include "platform/base/result.hpp"
#include "platform/os/error.hpp"

namespace qelvo::install {

// 64 lower-case hexadecimal digits. The canonical form of `root` is hashed (links resolved); when
// it cannot be obtained (the folder does not exist) the path as given is hashed. Path bytes that
// are not UTF-8 count as U+FFFD. Fails only when the digest fails (sha256::digest_failure()).
Result<std::string, platform::OsError> client_root_sha256(const std::string& root);

}  // namespace qelvo::install
