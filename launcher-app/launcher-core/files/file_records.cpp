/*
 * Turns file identities, change stamps, target ids and client platforms into JSON and back, and
 * takes a stamp from an open descriptor. Name tables serve both directions: a writer looks a text
 * up by enum value, and a reader casts the index of the matching text back to the enum. A stamp's
 * "platform" member selects the variant alternative, whose reader and writer must name the same
 * members. A failed read returns the error alone, never a partly filled record.
 */
#include "launcher-core/files/file_records.hpp"

#include <array>

#include "launcher-core/files/hook_points.hpp"
#include "platform/base/encoding.hpp"
#include "platform/base/json_fields.hpp"
#include "platform/os/file_status.hpp"

namespace qelvo::files {
namespace {

// Indexed by the TargetId value, so the order must be that of the enum: "cry-system" at index 2 is
// TargetId::CrySystem. Reordering one without the other would silently give files each other's
// ids, both when writing and when reading.
constexpr std::array<std::string_view, 4> kTargetJson{"client-compact", "cry-render-d3d10",
                                                      "cry-system", "game-pak"};
// Same indexing as kTargetJson; a new target needs an entry at the same place in both tables and
// in the enum.
constexpr std::array<std::string_view, 4> kTargetPaths{
    "game/db/compact.sqlite3", "bin32/cryrenderd3d10.dll", "bin32/crysystem.dll", "game_pak"};
// In ClientPlatform order, because read_client_platform casts the matching index straight to the
// enum.
constexpr std::array<std::string_view, 2> kPlatformJson{"windows", "linux-proton"};
constexpr std::array<std::string_view, 2> kPlatformNames{"Windows", "LinuxProton"};
// The stamp's variants in declaration order, as their tag values.
constexpr std::array<std::string_view, 2> kStampTags{"unix", "windows"};

// The tag member: accepted once, already read by the caller.
json::Field tag_field() {
  // The record readers are handed the whole object, tag included, so the tag has to be among the
  // fields. It has no reader function because its value has already chosen the variant by then.
  json::Field f{"platform", nullptr};
  f.hidden = true;
  return f;
}

}  // namespace

std::uint64_t stamp_size(const FileChangeStamp& stamp) {
  // Both alternatives have a `size` of the same type, which lets one generic lambda serve them; a
  // further alternative would need that member too.
  return std::visit([](const auto& s) { return s.size; }, stamp);
}

Result<FileChangeStamp, ContentFileError> file_change_stamp_of(int fd) {
  auto st = platform::status_of(fd);
  if (!st) return err(ContentFileError::io_error(st.error()));
  // The test seam changes the status before anything is copied from it, so the stamp carries the
  // altered times. Moving this call below the copies would make it ineffective.
  hook_points::coarse_times(*st);
  UnixChangeStamp s;
  s.device = st->id.device;
  s.inode = st->id.inode;
  s.size = st->size;
  s.modified_seconds = st->modified_seconds;
  s.modified_nanoseconds = st->modified_nanoseconds;
  s.changed_seconds = st->changed_seconds;
  s.changed_nanoseconds = st->changed_nanoseconds;
  s.link_count = st->link_count;
  return FileChangeStamp{s};
}

// The lookups by enum value have no range check: the argument must be one of the declared
// enumerators, as a value cast from an unchecked number could index past the table.
std::string_view target_id_json(TargetId t) { return kTargetJson[static_cast<std::size_t>(t)]; }
std::string_view target_relative_path(TargetId t) {
  return kTargetPaths[static_cast<std::size_t>(t)];
}
std::string_view client_platform_json(ClientPlatform p) {
  return kPlatformJson[static_cast<std::size_t>(p)];
}
std::string_view client_platform_name(ClientPlatform p) {
  return kPlatformNames[static_cast<std::size_t>(p)];
}

Result<FileIdentity, json::Error> read_file_identity(const json::Value& v) {
  FileIdentity out;
  // Each field entry writes straight into `out`, which therefore has to outlive the read_record
  // call below.
  const std::array<json::Field, 2> fields{
      json::json_field("size", out.size, json::read_u64),
      json::Field{"sha256", [&out](const json::Value& value) -> std::optional<json::Error> {
                    auto s = json::read_string(value);
                    if (!s) return s.error();
                    // The text is checked before it is stored, so an identity read from JSON never
                    // holds upper-case digits or a digest of another length. The error is placed
                    // at the digest's own value rather than at the whole record.
                    if (!encoding::is_lower_sha256_hex(*s)) {
                      return json::error_at(value, std::string(kInvalidSha256Text));
                    }
                    out.sha256 = std::move(*s);
                    return std::nullopt;
                  }}};
  if (auto e = json::read_record(v, "FileIdentity", fields)) return err(std::move(*e));
  return out;
}

Result<FileChangeStamp, json::Error> read_file_change_stamp(const json::Value& v) {
  // The tag has to be found before the fields can be listed, so the object, the presence of the
  // tag and its type are checked here, ahead of the record reader and each with its own message.
  if (!v.is_object()) return err(json::invalid_type(v, "internally tagged enum FileChangeStamp"));
  const json::Value* tag = v.find("platform");
  if (!tag) return err(json::error_at(v, "missing field `platform`"));
  if (!tag->is_string()) return err(json::invalid_type(*tag, "variant identifier"));
  auto which = json::read_variant(*tag, kStampTags);
  if (!which) return err(std::move(which).error());
  // The index follows kStampTags: 0 is "unix" and the only other value, 1, is "windows". An
  // unknown tag has already returned as an error above.
  if (*which == 0) {
    UnixChangeStamp s;
    const std::array<json::Field, 9> fields{
        tag_field(),
        json::json_field("device", s.device, json::read_u64),
        json::json_field("inode", s.inode, json::read_u64),
        json::json_field("size", s.size, json::read_u64),
        json::json_field("modified_seconds", s.modified_seconds, json::read_i64),
        json::json_field("modified_nanoseconds", s.modified_nanoseconds, json::read_i64),
        json::json_field("changed_seconds", s.changed_seconds, json::read_i64),
        json::json_field("changed_nanoseconds", s.changed_nanoseconds, json::read_i64),
        json::json_field("link_count", s.link_count, json::read_u64)};
    if (auto e = json::read_record_as(v, "struct variant FileChangeStamp::Unix", fields)) {
      return err(std::move(*e));
    }
    return FileChangeStamp{s};
  }
  WindowsChangeStamp s;
  const std::array<json::Field, 8> fields{
      tag_field(),
      json::json_field("volume", s.volume, json::read_u64),
      json::json_field("file", s.file, json::read_u64),
      json::json_field("size", s.size, json::read_u64),
      json::json_field("created", s.created, json::read_i64),
      json::json_field("modified", s.modified, json::read_i64),
      json::json_field("changed", s.changed, json::read_i64),
      json::json_field("link_count", s.link_count, json::read_u64)};
  if (auto e = json::read_record_as(v, "struct variant FileChangeStamp::Windows", fields)) {
    return err(std::move(*e));
  }
  return FileChangeStamp{s};
}

Result<TargetId, json::Error> read_target_id(const json::Value& v) {
  // The index of the matching text is also the enum value: "game-pak" is found at 3, which is
  // TargetId::GamePak.
  auto r = json::read_variant(v, kTargetJson);
  if (!r) return err(std::move(r).error());
  return static_cast<TargetId>(*r);
}

Result<ClientPlatform, json::Error> read_client_platform(const json::Value& v) {
  auto r = json::read_variant(v, kPlatformJson);
  if (!r) return err(std::move(r).error());
  return static_cast<ClientPlatform>(*r);
}

json::Value file_identity_json(const FileIdentity& identity) {
  // Members are written in the order of the set calls, so moving a line changes the written text
  // even though the reader accepts either order.
  json::Value o = json::Value::object();
  o.set("size", json::Value::number(identity.size));
  o.set("sha256", json::Value::string(identity.sha256));
  return o;
}

json::Value file_change_stamp_json(const FileChangeStamp& stamp) {
  json::Value o = json::Value::object();
  // The tag texts written in the two branches must stay those of kStampTags, or a stamp written
  // here could not be read back.
  if (const auto* u = std::get_if<UnixChangeStamp>(&stamp)) {
    o.set("platform", json::Value::string("unix"));
    o.set("device", json::Value::number(u->device));
    o.set("inode", json::Value::number(u->inode));
    o.set("size", json::Value::number(u->size));
    o.set("modified_seconds", json::Value::number(u->modified_seconds));
    o.set("modified_nanoseconds", json::Value::number(u->modified_nanoseconds));
    o.set("changed_seconds", json::Value::number(u->changed_seconds));
    o.set("changed_nanoseconds", json::Value::number(u->changed_nanoseconds));
    o.set("link_count", json::Value::number(u->link_count));
  } else {
    // The variant has just two alternatives, so once the Unix one is ruled out this get finds the
    // one it names.
    const auto& w = std::get<WindowsChangeStamp>(stamp);
    o.set("platform", json::Value::string("windows"));
    o.set("volume", json::Value::number(w.volume));
    o.set("file", json::Value::number(w.file));
    o.set("size", json::Value::number(w.size));
    o.set("created", json::Value::number(w.created));
    o.set("modified", json::Value::number(w.modified));
    o.set("changed", json::Value::number(w.changed));
    o.set("link_count", json::Value::number(w.link_count));
  }
  return o;
}

void write_file_identity_field(json::Value& object, std::string_view name,
                               const FileIdentity& identity) {
  // The caller picks the member name here, so one object can hold several identities; the target
  // id and stamp writers below use fixed names and suit one of each per object.
  object.set(name, file_identity_json(identity));
}

void write_target_id_field(json::Value& object, TargetId target) {
  object.set("targetId", json::Value::string(target_id_json(target)));
}

void write_stamp_field(json::Value& object, const FileChangeStamp& stamp) {
  object.set("stamp", file_change_stamp_json(stamp));
}

}  // namespace qelvo::files
