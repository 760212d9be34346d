// Comparison of SHA-256 digests of verified content: as 32 bytes, in constant time.
#pragma once

#include <string_view>

#include "platform/base/sha256.hpp"

namespace qelvo::install {

// Every byte compared, no early exit.
bool sha256_digests_equal(const sha256::Digest& a, const sha256::Digest& b);
// Whether `digest` equals the 64-digit lower-case hexadecimal `expected`; a text that is not such a
// digest never matches.
bool digest_matches_hex(const sha256::Digest& digest, std::string_view expected);

}  // namespace qelvo::install
