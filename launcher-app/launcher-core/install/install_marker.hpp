// The install marker (install journal) of one managed update: which release is being installed
// into which client root, and for each of the four targets the identity its finished file must have
// and the name of its stage. The file on disk is always byte for byte the serialization of the
// record it holds: compact ASCII JSON, keys in declaration order, one LF, at most 4096 bytes.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "launcher-core/content_v2/manifest.hpp"
#include "launcher-core/install/client_update_error.hpp"
#include "platform/base/result.hpp"

namespace qelvo::install {

inline constexpr std::string_view kInstallMarkerName = ".qelvo-v2-installing.json";
inline constexpr std::size_t kInstallMarkerLimit = 4096;

struct InstallMarkerTarget {
  TargetId targetId = TargetId::ClientCompact;
  files::FileIdentity final;
  std::string stageName;
  bool operator==(const InstallMarkerTarget&) const = default;
};

struct InstallMarker {
  std::uint32_t schemaVersion = 2;
  std::string manifestSha256;
  std::uint64_t sequence = 0;
  std::string contentReleaseId;
  std::string transactionGroup;
  std::string clientRootSha256;
  std::vector<InstallMarkerTarget> targets;  // four, in TargetId order
  bool operator==(const InstallMarker&) const = default;
};

// The marker that installing `release` into `root` writes and that recovery expects. Failures: the
// release lookup texts (missing, more than once) and "stage name is not ASCII".
Result<InstallMarker, ClientUpdateError> build_install_marker(
    const content_v2::VerifiedRelease& release, const std::string& root);

// The exact file content: compact JSON and one LF. Longer than 4095 bytes of JSON or any byte of
// 0x80 or above: "install marker is not bounded ASCII JSON".
Result<std::string, ClientUpdateError> serialize_install_marker(const InstallMarker& marker);

// Checks content read from disk (bounded by the caller) against `root`, in order: bounded ASCII
// with one final LF; the JSON record; release and client identity; the four targets; the canonical
// form. Every failure is MarkerInvalid with its detail.
Result<InstallMarker, ClientUpdateError> parse_install_marker(std::string_view content,
                                                             const std::string& root);

}  // namespace qelvo::install
