// Verification of a signed release manifest into a VerifiedRelease: the signature envelope, the
// canonical byte form, the release rules, the compiled baseline and the selection for one client
// platform. A pure function of its inputs.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "launcher-core/content_v2/error.hpp"
#include "launcher-core/content_v2/manifest_records.hpp"
#include "launcher-core/content_v2/text_rules.hpp"
#include "launcher-core/content_v2/trust_key.hpp"

namespace qelvo::content_v2 {

inline constexpr std::string_view kContentProduct = "qelvo-r208022-client";
inline constexpr std::string_view kContentChannel = "production";
inline constexpr std::uint64_t kFullRepresentationLimit = 1073741824;    // 1 GiB
inline constexpr std::uint64_t kSparseRepresentationLimit = 1074790424;  // 1 GiB + 1 MiB + 24

using SharedBytes = std::shared_ptr<const std::string>;

// The signed required release for one client platform. Never changed after it is built; copies
// share the two byte buffers.
struct VerifiedRelease {
  SharedBytes manifestBytes;
  SharedBytes signatureBytes;
  std::string manifestSha256;
  std::uint64_t sequence = 0;
  std::string issuedAt;
  std::string expiresAt;
  std::string contentReleaseId;
  std::string transactionGroup;
  CompatibilityEpoch compatibilityEpoch;
  std::vector<Artifact> artifacts;  // four, in TargetId order
  std::vector<DirectGamePakUpdate> directGamePakUpdates;
  std::uint64_t selectedBlobBytes = 0;
  ClientPlatform platform = ClientPlatform::Windows;
};

// True when every field is equal, the byte buffers compared by content.
bool same_verified_release(const VerifiedRelease& a, const VerifiedRelease& b);

// Verifies the two files against the trust key and the compiled catalog text. With `now`, the
// validity window is checked against it; without, only its form and order.
ContentResult<VerifiedRelease> verify_content_manifest(
    const ContentTrustKey& key, std::string_view manifest, std::string_view signature,
    std::optional<UtcTime> now, ClientPlatform platform, std::string_view catalog_text);

}  // namespace qelvo::content_v2
