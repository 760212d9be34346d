// The compiled baseline catalog: the identity of the one supported pristine client (its source
// archive and four files). The text is a build constant; callers pass it in, so tests can pass
// their own.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "launcher-core/content_v2/error.hpp"
#include "launcher-core/content_v2/types.hpp"
#include "platform/base/json.hpp"

namespace qelvo::content_v2 {

enum class CatalogTargetKind : std::uint8_t {
  VelmoranExecutable,
  CryRenderD3d10,
  CrySystem,
  GamePak
};
inline constexpr std::array<std::string_view, 4> kCatalogTargetKindJson{
    "velmoran-executable", "cry-render-d3d10", "cry-system", "game-pak"};
// "VelmoranExecutable", "CryRenderD3d10", "CrySystem", "GamePak".
std::string_view catalog_target_kind_name(CatalogTargetKind kind);

// Which client platform an artifact or baseline target applies to.
enum class ArtifactPlatform : std::uint8_t { Windows, LinuxProton, Both };
inline constexpr std::array<std::string_view, 3> kArtifactPlatformJson{"windows", "linux-proton",
                                                                       "both"};
bool applies_to(ArtifactPlatform artifact, ClientPlatform platform);

struct BaselineTarget {
  CatalogTargetKind targetId = CatalogTargetKind::VelmoranExecutable;
  ArtifactPlatform platform = ArtifactPlatform::Both;
  std::uint64_t size = 0;
  std::string sha256;
  bool operator==(const BaselineTarget&) const = default;
};

struct SourceArchive {
  std::string fileName;
  std::uint64_t size = 0;
  std::string sha256;
  bool operator==(const SourceArchive&) const = default;
};

struct Baseline {
  std::uint32_t schemaVersion = 0;
  std::string catalogId;
  std::string clientRevision;
  SourceArchive sourceArchive;
  std::vector<BaselineTarget> targets;
  bool operator==(const Baseline&) const = default;  // baseline_eq
};

// Strict reading of a baseline record (also the "baseline" member of a release manifest).
Result<Baseline, json::Error> read_baseline(const json::Value& v);
json::Value baseline_json(const Baseline& b);

// Parses the catalog text; any failure is BaselineLoadFailed with the reader's message.
ContentResult<Baseline> load_compiled_catalog(std::string_view catalog_text);

// The identity of the first target of that kind; BaselineLoadFailed "duplicate {} target" when a
// later target has the same kind, "missing {} target" when none has it.
ContentResult<FileIdentity> catalog_target(std::string_view catalog_text, CatalogTargetKind kind);

}  // namespace qelvo::content_v2
