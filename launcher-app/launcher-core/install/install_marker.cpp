#include "launcher-core/install/install_marker.hpp"

#include "launcher-core/install/client_root.hpp"
#include "launcher-core/install/managed_targets.hpp"
#include "launcher-core/install/release_bundle.hpp"
#include "platform/base/json.hpp"
#include "platform/base/json_fields.hpp"
#include "platform/base/utf8.hpp"

namespace qelvo::install {
namespace {

constexpr std::string_view kNotBounded = "install marker is not bounded ASCII JSON";
constexpr std::string_view kNotBoundedLf =
    "install marker is not bounded ASCII JSON followed by one LF";
constexpr std::string_view kWrongIdentity =
    "install marker does not identify the required release and client";
constexpr std::string_view kTargetSet = "install marker target set is invalid";
constexpr std::string_view kNotCanonical = "install marker is not canonical";
constexpr std::string_view kStageNotAscii = "stage name is not ASCII";

ClientUpdateError marker_error(std::string_view detail) {
  return ClientUpdateError::marker_invalid(std::string(detail));
}

bool all_ascii(std::string_view bytes) {
  for (unsigned char c : bytes) {
    if (c >= 0x80) return false;
  }
  return true;
}

// The stage's file name as text; none when it is not valid text.
std::optional<std::string> stage_name_text(TargetId t, std::string_view manifest_sha256) {
  std::string name = managed_stage_name(t, manifest_sha256);
  if (!utf8::is_valid(name)) return std::nullopt;
  return name;
}

Result<InstallMarkerTarget, json::Error> read_marker_target(const json::Value& v) {
  InstallMarkerTarget t;
  const json::Field fields[] = {
      json::json_field("targetId", t.targetId, files::read_target_id),
      json::json_field("final", t.final, files::read_file_identity),
      json::json_field("stageName", t.stageName, json::read_string),
  };
  if (auto e = json::read_record(v, "InstallMarkerTarget", fields)) return err(*e);
  return t;
}

Result<InstallMarker, json::Error> read_marker(const json::Value& v) {
  InstallMarker m;
  m.schemaVersion = 0;
  const json::Field fields[] = {
      json::json_field("schemaVersion", m.schemaVersion, json::read_u32),
      json::json_field("manifestSha256", m.manifestSha256, json::read_string),
      json::json_field("sequence", m.sequence, json::read_u64),
      json::json_field("contentReleaseId", m.contentReleaseId, json::read_string),
      json::json_field("transactionGroup", m.transactionGroup, json::read_string),
      json::json_field("clientRootSha256", m.clientRootSha256, json::read_string),
      json::json_list_field("targets", m.targets, read_marker_target),
  };
  if (auto e = json::read_record(v, "InstallMarker", fields)) return err(*e);
  return m;
}

}  // namespace

Result<InstallMarker, ClientUpdateError> build_install_marker(
    const content_v2::VerifiedRelease& release, const std::string& root) {
  InstallMarker m;
  for (TargetId t : kTargetIds) {
    auto artifact = find_release_artifact(release.artifacts, t);
    if (!artifact) return err(std::move(artifact.error()));
    auto stage = stage_name_text(t, release.manifestSha256);
    if (!stage) return err(marker_error(kStageNotAscii));
    m.targets.push_back(InstallMarkerTarget{t, artifact.value()->final, std::move(*stage)});
  }
  m.schemaVersion = 2;
  m.manifestSha256 = release.manifestSha256;
  m.sequence = release.sequence;
  m.contentReleaseId = release.contentReleaseId;
  m.transactionGroup = release.transactionGroup;
  auto root_sha256 = client_root_sha256(root);
  if (!root_sha256) return err(ClientUpdateError::io(root_sha256.error()));
  m.clientRootSha256 = std::move(*root_sha256);
  return m;
}

Result<std::string, ClientUpdateError> serialize_install_marker(const InstallMarker& marker) {
  json::Value targets = json::Value::array();
  for (const InstallMarkerTarget& t : marker.targets) {
    json::Value entry = json::Value::object();
    files::write_target_id_field(entry, t.targetId);
    files::write_file_identity_field(entry, "final", t.final);
    entry.set("stageName", json::Value::string(t.stageName));
    targets.push(std::move(entry));
  }
  json::Value v = json::Value::object();
  v.set("schemaVersion", json::Value::number(marker.schemaVersion));
  v.set("manifestSha256", json::Value::string(marker.manifestSha256));
  v.set("sequence", json::Value::number(marker.sequence));
  v.set("contentReleaseId", json::Value::string(marker.contentReleaseId));
  v.set("transactionGroup", json::Value::string(marker.transactionGroup));
  v.set("clientRootSha256", json::Value::string(marker.clientRootSha256));
  v.set("targets", std::move(targets));
  std::string text = json::write_compact(v);
  if (text.size() > kInstallMarkerLimit - 1 || !all_ascii(text)) {
    return err(marker_error(kNotBounded));
  }
  text.push_back('\n');
  return text;
}

Result<InstallMarker, ClientUpdateError> parse_install_marker(std::string_view content,
                                                              const std::string& root) {
  if (content.empty() || content.size() > kInstallMarkerLimit || !all_ascii(content) ||
      content.back() != '\n') {
    return err(marker_error(kNotBoundedLf));
  }
  auto parsed = json::parse(content);
  if (!parsed) {
    return err(ClientUpdateError::marker_invalid("install marker JSON is invalid: " +
                                                 parsed.error().text()));
  }
  auto read = read_marker(parsed.value());
  if (!read) {
    return err(ClientUpdateError::marker_invalid("install marker JSON is invalid: " +
                                                 read.error().text()));
  }
  InstallMarker m = std::move(read.value());
  auto root_sha256 = client_root_sha256(root);
  if (!root_sha256) return err(ClientUpdateError::io(root_sha256.error()));
  if (m.schemaVersion != 2 || m.sequence == 0 || m.contentReleaseId.empty() ||
      m.transactionGroup.empty() || m.clientRootSha256 != *root_sha256 ||
      m.targets.size() != kTargetIds.size()) {
    return err(marker_error(kWrongIdentity));
  }
  for (std::size_t i = 0; i < kTargetIds.size(); ++i) {
    const InstallMarkerTarget& t = m.targets[i];
    auto expected = stage_name_text(kTargetIds[i], m.manifestSha256);
    if (!expected) return err(marker_error(kStageNotAscii));
    if (t.targetId != kTargetIds[i] || t.final.size == 0 || t.stageName != *expected) {
      return err(marker_error(kTargetSet));
    }
  }
  auto again = serialize_install_marker(m);
  if (!again || again.value() != content) return err(marker_error(kNotCanonical));
  return m;
}

}  // namespace qelvo::install
