// The records of a release manifest and their strict JSON reading and JSON values.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "launcher-core/content_v2/catalog.hpp"
#include "launcher-core/content_v2/types.hpp"
#include "platform/base/json.hpp"

namespace qelvo::content_v2 {

// An enumerator's value is its index in the table below. The reader casts the index to the enum
// and the writer indexes with the enum, so a new entry must take the same place in both.
enum class ArtifactValidator : std::uint8_t { Sha256, Sqlite };
inline constexpr std::array<std::string_view, 2> kArtifactValidatorJson{"sha256", "sqlite"};

enum class RepresentationKind : std::uint8_t { Full, SparseV1 };
inline constexpr std::array<std::string_view, 2> kRepresentationKindJson{"full", "sparse-v1"};

struct Representation {
  RepresentationKind kind = RepresentationKind::Full;
  // Left default-constructed for Full, where it is neither read nor written, though operator==
  // still compares it.
  FileIdentity base;  // sparse-v1 only
  FileIdentity blob;
  bool operator==(const Representation&) const = default;
};

struct Artifact {
  std::string artifactId;
  TargetId targetId = TargetId::ClientCompact;
  ArtifactPlatform platform = ArtifactPlatform::Both;
  ArtifactValidator validator = ArtifactValidator::Sha256;
  FileIdentity final;
  Representation representation;
  bool operator==(const Artifact&) const = default;
};

struct CompatibilityEpoch {
  std::string login;
  std::string game;
  bool operator==(const CompatibilityEpoch&) const = default;
};

// A sparse-v1 blob that rebuilds a game-pak artifact's final file from an earlier game archive.
struct DirectGamePakUpdate {
  std::string artifactId;
  // Unsigned 64-bit like ReleaseManifest::sequence, so the two can be compared without conversion.
  std::uint64_t fromSequence = 0;
  FileIdentity base;
  FileIdentity blob;
  bool operator==(const DirectGamePakUpdate&) const = default;
};

struct ReleaseManifest {
  std::uint32_t schemaVersion = 0;
  std::string product;
  std::string channel;
  std::uint64_t sequence = 0;
  std::string issuedAt;
  std::string expiresAt;
  std::uint32_t launcherProtocolFloor = 0;
  Baseline baseline;
  std::string contentReleaseId;
  CompatibilityEpoch compatibilityEpoch;
  std::string transactionGroup;
  std::vector<Artifact> artifacts;
  // Absent and empty are different states: absent writes no member, empty writes an empty array.
  // Comparing or copying a manifest must keep them apart.
  std::optional<std::vector<DirectGamePakUpdate>> directGamePakUpdates;
};

// Success means that the members have the right form. A schemaVersion of 9 still reads, so the
// caller has to check the values.
Result<ReleaseManifest, json::Error> read_release_manifest(const json::Value& v);
json::Value release_manifest_json(const ReleaseManifest& m);
// Also usable for one artifact alone; release_manifest_json calls it for each entry.
json::Value artifact_json(const Artifact& a);
json::Value direct_update_json(const DirectGamePakUpdate& d);

}  // namespace qelvo::content_v2
