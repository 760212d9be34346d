// Verifying a fetched launcher update manifest with its Minisign signature: sizes, the signature
// envelope, the signature by the update trust key (prehashed only), the canonical byte form, the
// strict reading, the canonical comparison and the manifest rules, in that order.
#pragma once

#include <cstddef>
#include <string_view>

#include "launcher-core/selfupdate/error.hpp"
#include "launcher-core/selfupdate/manifest.hpp"
#include "launcher-core/selfupdate/trust_key.hpp"

namespace qelvo::selfupdate {

inline constexpr std::size_t kManifestSizeLimit = 65536;
inline constexpr std::size_t kSignatureSizeLimit = 16384;

struct VerifiedLauncherUpdate {
  LauncherUpdateManifest manifest;
  LauncherUpdateRelease release;
};

// `manifest` is the complete signed bytes (final LF included); `signature` the .minisig text.
UpdateResult<VerifiedLauncherUpdate> verify_launcher_update_manifest(
    const LauncherUpdateTrustKey& key, std::string_view manifest, std::string_view signature);

}  // namespace qelvo::selfupdate
