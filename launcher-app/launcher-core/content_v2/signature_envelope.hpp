// The first stage of verifying a signed release: the size limits of the manifest and its signature,
// the shape of the four-line signature envelope, and the Minisign check against the trust key.
#pragma once

#include <cstdint>
#include <string_view>

#include "launcher-core/content_v2/error.hpp"
#include "launcher-core/content_v2/trust_key.hpp"

namespace qelvo::content_v2 {

inline constexpr std::uint64_t kManifestSizeLimit = 1048576;
inline constexpr std::uint64_t kSignatureSizeLimit = 16384;

// Succeeds only when `manifest` is authentically signed by the trust key (prehashed signatures
// only).
ContentStatus verify_signature_envelope(const ContentTrustKey& key, std::string_view manifest,
                                        std::string_view signature);

}  // namespace qelvo::content_v2
