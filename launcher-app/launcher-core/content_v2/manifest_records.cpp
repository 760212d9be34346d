/*
 * Turns a parsed JSON value into the structs of a release manifest, and turns those structs back
 * into JSON values. Each reader binds a list of fields to the members of a local record, hands the
 * list to the shared record reader, and returns either the filled record or the json::Error.
 * read_release_manifest is the way in and reaches the nested records through their field readers;
 * release_manifest_json goes the other way. Kinds, platforms and validators travel as strings
 * looked up in tables, so table order and enum order have to agree. The functions here decide on
 * form alone and compare no values with release rules.
 */
#include "launcher-core/content_v2/manifest_records.hpp"

#include "launcher-core/content_v2/record_json.hpp"

namespace qelvo::content_v2 {
namespace {

// An object tagged by its member "kind": the tag picks the variant, whose own members follow.
Result<Representation, json::Error> read_representation(const json::Value& v) {
  // The object check comes before the lookup of "kind", so a string or an array is reported as a
  // wrong type and not as a missing field.
  if (!v.is_object()) return err(json::invalid_type(v, "internally tagged enum Representation"));
  const json::Value* tag = v.find("kind");
  if (!tag) return err(json::error_at(v, "missing field `kind`"));
  // Gives the position of the string in the table, which the cast below turns into the enum:
  // "sparse-v1" is at position 1, the value of SparseV1. A string outside the table ends here with
  // an error.
  auto kind = json::read_variant(*tag, kRepresentationKindJson);
  if (!kind) return err(std::move(kind.error()));
  Representation r;
  r.kind = static_cast<RepresentationKind>(kind.value());
  // The tag is already decoded, but it is still a member of the same object, so it has to appear
  // in the variant's field list too. Its reader accepts the value without looking at it again.
  const json::Field kind_field{
      "kind", [](const json::Value&) -> std::optional<json::Error> { return std::nullopt; }};
  // Full has no "base" in its field list, so r.base stays default-constructed. That keeps two
  // equal full representations equal under the defaulted comparison.
  if (r.kind == RepresentationKind::Full) {
    const std::array<json::Field, 2> fields{kind_field, identity_field("blob", r.blob)};
    if (auto e = json::read_record_as(v, "struct variant Representation::Full", fields)) {
      return err(std::move(*e));
    }
  } else {
    const std::array<json::Field, 3> fields{kind_field, identity_field("base", r.base),
                                            identity_field("blob", r.blob)};
    if (auto e = json::read_record_as(v, "struct variant Representation::SparseV1", fields)) {
      return err(std::move(*e));
    }
  }
  return r;
}

Result<Artifact, json::Error> read_artifact(const json::Value& v) {
  Artifact a;
  // These two receive table positions, not enum values. They are cast only after read_record has
  // succeeded, so an artifact with an unknown platform or validator string is never returned.
  std::size_t platform = 0, validator = 0;
  const std::array<json::Field, 6> fields{
      string_field("artifactId", a.artifactId),
      json_field("targetId", a.targetId, read_target_id),
      variant_field("platform", kArtifactPlatformJson, platform),
      variant_field("validator", kArtifactValidatorJson, validator),
      identity_field("final", a.final),
      json_field("representation", a.representation, read_representation),
  };
  if (auto e = json::read_record(v, "Artifact", fields)) return err(std::move(*e));
  a.platform = static_cast<ArtifactPlatform>(platform);
  a.validator = static_cast<ArtifactValidator>(validator);
  return a;
}

Result<CompatibilityEpoch, json::Error> read_epoch(const json::Value& v) {
  CompatibilityEpoch c;
  const std::array<json::Field, 2> fields{string_field("login", c.login),
                                          string_field("game", c.game)};
  if (auto e = json::read_record(v, "CompatibilityEpoch", fields)) return err(std::move(*e));
  return c;
}

// A table with a single entry, so "full" is refused for a direct update. The position read can
// only be 0 and carries no information, which is why DirectGamePakUpdate has no kind member and
// direct_update_json writes the string as a constant.
constexpr std::array<std::string_view, 1> kDirectKinds{"sparse-v1"};

Result<DirectGamePakUpdate, json::Error> read_direct_update(const json::Value& v) {
  DirectGamePakUpdate d;
  std::size_t kind = 0;
  const std::array<json::Field, 5> fields{
      string_field("artifactId", d.artifactId), u64_field("fromSequence", d.fromSequence),
      variant_field("kind", kDirectKinds, kind), identity_field("base", d.base),
      identity_field("blob", d.blob)};
  if (auto e = json::read_record(v, "DirectGamePakUpdate", fields)) return err(std::move(*e));
  return d;
}

}  // namespace

Result<ReleaseManifest, json::Error> read_release_manifest(const json::Value& v) {
  ReleaseManifest m;
  const std::array<json::Field, 13> fields{
      u32_field("schemaVersion", m.schemaVersion),
      string_field("product", m.product),
      string_field("channel", m.channel),
      u64_field("sequence", m.sequence),
      string_field("issuedAt", m.issuedAt),
      string_field("expiresAt", m.expiresAt),
      u32_field("launcherProtocolFloor", m.launcherProtocolFloor),
      json_field("baseline", m.baseline, read_baseline),
      string_field("contentReleaseId", m.contentReleaseId),
      json_field("compatibilityEpoch", m.compatibilityEpoch, read_epoch),
      string_field("transactionGroup", m.transactionGroup),
      json_list_field("artifacts", m.artifacts, read_artifact),
      json::Field{"directGamePakUpdates",
                  [&m](const json::Value& value) -> std::optional<json::Error> {
                    // As the optional stays empty, release_manifest_json leaves the member out: an
                    // explicit null in the input does not come back as null in the output.
                    if (value.is_null()) return std::nullopt;  // null means absent
                    // The list is filled on the side and moved into the manifest only after every
                    // entry was read, so a bad entry leaves m.directGamePakUpdates empty and not
                    // half filled.
                    std::vector<DirectGamePakUpdate> list;
                    auto read = json_list_field("directGamePakUpdates", list, read_direct_update);
                    if (auto e = read.read(value)) return e;
                    m.directGamePakUpdates = std::move(list);
                    return std::nullopt;
                  },
                  /*required=*/false},
  };
  if (auto e = json::read_record(v, "ReleaseManifest", fields)) return err(std::move(*e));
  return m;
}

json::Value artifact_json(const Artifact& a) {
  json::Value rep = json::Value::object();
  rep.set("kind", json::Value::string(
                      kRepresentationKindJson[static_cast<std::size_t>(a.representation.kind)]));
  // Mirrors read_representation: "base" is written for sparse-v1 only. Writing it for a full
  // representation would add a member that the reader does not list for that variant.
  if (a.representation.kind == RepresentationKind::SparseV1) {
    rep.set("base", file_identity_json(a.representation.base));
  }
  rep.set("blob", file_identity_json(a.representation.blob));
  json::Value v = json::Value::object();
  v.set("artifactId", json::Value::string(a.artifactId));
  v.set("targetId", json::Value::string(target_id_json(a.targetId)));
  // The enum value is used as the index into the table, the reverse of the cast in read_artifact.
  // An enumerator without a table entry would index past its end.
  v.set("platform",
        json::Value::string(kArtifactPlatformJson[static_cast<std::size_t>(a.platform)]));
  v.set("validator",
        json::Value::string(kArtifactValidatorJson[static_cast<std::size_t>(a.validator)]));
  v.set("final", file_identity_json(a.final));
  v.set("representation", std::move(rep));
  return v;
}

json::Value direct_update_json(const DirectGamePakUpdate& d) {
  json::Value v = json::Value::object();
  v.set("artifactId", json::Value::string(d.artifactId));
  v.set("fromSequence", json::Value::number(d.fromSequence));
  v.set("kind", json::Value::string("sparse-v1"));
  v.set("base", file_identity_json(d.base));
  v.set("blob", file_identity_json(d.blob));
  return v;
}

json::Value release_manifest_json(const ReleaseManifest& m) {
  json::Value epoch = json::Value::object();
  epoch.set("login", json::Value::string(m.compatibilityEpoch.login));
  epoch.set("game", json::Value::string(m.compatibilityEpoch.game));
  json::Value artifacts = json::Value::array();
  // Keeps the order of the vector; nothing is sorted or dropped, so duplicates in the record
  // appear in the JSON as well.
  for (const auto& a : m.artifacts) artifacts.push(artifact_json(a));
  json::Value v = json::Value::object();
  v.set("schemaVersion", json::Value::number(static_cast<std::uint64_t>(m.schemaVersion)));
  v.set("product", json::Value::string(m.product));
  v.set("channel", json::Value::string(m.channel));
  v.set("sequence", json::Value::number(m.sequence));
  v.set("issuedAt", json::Value::string(m.issuedAt));
  v.set("expiresAt", json::Value::string(m.expiresAt));
  v.set("launcherProtocolFloor",
        json::Value::number(static_cast<std::uint64_t>(m.launcherProtocolFloor)));
  v.set("baseline", baseline_json(m.baseline));
  v.set("contentReleaseId", json::Value::string(m.contentReleaseId));
  v.set("compatibilityEpoch", std::move(epoch));
  v.set("transactionGroup", json::Value::string(m.transactionGroup));
  v.set("artifacts", std::move(artifacts));
  // Tests whether the list is present, not whether it has entries: a present but empty list is
  // written as an empty array, while an absent one produces no member.
  if (m.directGamePakUpdates) {
    json::Value list = json::Value::array();
    for (const auto& d : *m.directGamePakUpdates) list.push(direct_update_json(d));
    v.set("directGamePakUpdates", std::move(list));
  }
  return v;
}

}  // namespace qelvo::content_v2
