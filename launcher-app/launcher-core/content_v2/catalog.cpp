#include "launcher-core/content_v2/catalog.hpp"

#include "launcher-core/content_v2/record_json.hpp"

namespace qelvo::content_v2 {

std::string_view catalog_target_kind_name(CatalogTargetKind kind) {
  static constexpr std::array<std::string_view, 4> kNames{"VelmoranExecutable", "CryRenderD3d10",
                                                          "CrySystem", "GamePak"};
  return kNames[static_cast<std::size_t>(kind)];
}

bool applies_to(ArtifactPlatform artifact, ClientPlatform platform) {
  switch (artifact) {
    case ArtifactPlatform::Windows:
      return platform == ClientPlatform::Windows;
    case ArtifactPlatform::LinuxProton:
      return platform == ClientPlatform::LinuxProton;
    case ArtifactPlatform::Both:
      return true;
  }
  return false;
}

namespace {

Result<BaselineTarget, json::Error> read_baseline_target(const json::Value& v) {
  BaselineTarget t;
  std::size_t kind = 0, platform = 0;
  const std::array<json::Field, 4> fields{
      variant_field("targetId", kCatalogTargetKindJson, kind),
      variant_field("platform", kArtifactPlatformJson, platform), u64_field("size", t.size),
      sha256_field("sha256", t.sha256)};
  if (auto e = json::read_record(v, "BaselineTarget", fields)) return err(std::move(*e));
  t.targetId = static_cast<CatalogTargetKind>(kind);
  t.platform = static_cast<ArtifactPlatform>(platform);
  return t;
}

Result<SourceArchive, json::Error> read_source_archive(const json::Value& v) {
  SourceArchive a;
  const std::array<json::Field, 3> fields{string_field("fileName", a.fileName),
                                          u64_field("size", a.size),
                                          sha256_field("sha256", a.sha256)};
  if (auto e = json::read_record(v, "SourceArchive", fields)) return err(std::move(*e));
  return a;
}

}  // namespace

Result<Baseline, json::Error> read_baseline(const json::Value& v) {
  Baseline b;
  const std::array<json::Field, 5> fields{
      u32_field("schemaVersion", b.schemaVersion),
      string_field("catalogId", b.catalogId),
      string_field("clientRevision", b.clientRevision),
      json_field("sourceArchive", b.sourceArchive, read_source_archive),
      json_list_field("targets", b.targets, read_baseline_target),
  };
  if (auto e = json::read_record(v, "Baseline", fields)) return err(std::move(*e));
  return b;
}

json::Value baseline_json(const Baseline& b) {
  json::Value archive = json::Value::object();
  archive.set("fileName", json::Value::string(b.sourceArchive.fileName));
  archive.set("size", json::Value::number(b.sourceArchive.size));
  archive.set("sha256", json::Value::string(b.sourceArchive.sha256));
  json::Value targets = json::Value::array();
  for (const auto& t : b.targets) {
    json::Value target = json::Value::object();
    target.set("targetId",
               json::Value::string(kCatalogTargetKindJson[static_cast<std::size_t>(t.targetId)]));
    target.set("platform",
               json::Value::string(kArtifactPlatformJson[static_cast<std::size_t>(t.platform)]));
    target.set("size", json::Value::number(t.size));
    target.set("sha256", json::Value::string(t.sha256));
    targets.push(std::move(target));
  }
  json::Value v = json::Value::object();
  v.set("schemaVersion", json::Value::number(static_cast<std::uint64_t>(b.schemaVersion)));
  v.set("catalogId", json::Value::string(b.catalogId));
  v.set("clientRevision", json::Value::string(b.clientRevision));
  v.set("sourceArchive", std::move(archive));
  v.set("targets", std::move(targets));
  return v;
}

ContentResult<Baseline> load_compiled_catalog(std::string_view catalog_text) {
  auto parsed = json::parse(catalog_text);
  if (!parsed) return err(ContentV2Error::baseline_load(parsed.error().text()));
  auto baseline = read_baseline(parsed.value());
  if (!baseline) return err(ContentV2Error::baseline_load(baseline.error().text()));
  return std::move(baseline.value());
}

ContentResult<FileIdentity> catalog_target(std::string_view catalog_text, CatalogTargetKind kind) {
  auto catalog = load_compiled_catalog(catalog_text);
  if (!catalog) return err(std::move(catalog.error()));
  const BaselineTarget* found = nullptr;
  for (const auto& t : catalog->targets) {
    if (t.targetId != kind) continue;
    if (found) {
      return err(ContentV2Error::baseline_load(
          "duplicate " + std::string(catalog_target_kind_name(kind)) + " target"));
    }
    found = &t;
  }
  if (!found) {
    return err(ContentV2Error::baseline_load(
        "missing " + std::string(catalog_target_kind_name(kind)) + " target"));
  }
  return FileIdentity{found->size, found->sha256};
}

}  // namespace qelvo::content_v2
