#include "launcher-core/selfupdate/manifest.hpp"

#include <array>

#include "launcher-core/selfupdate/version.hpp"
#include "platform/base/json_fields.hpp"

namespace qelvo::selfupdate {
namespace {

using json::json_field;

Result<LauncherArchive, json::Error> read_archive(const json::Value& v) {
  LauncherArchive archive;
  const std::array<json::Field, 3> fields{
      json_field("filename", archive.filename, json::read_string),
      json_field("size", archive.size, json::read_u64),
      json_field("sha256", archive.sha256, json::read_string),
  };
  if (auto e = json::read_record(v, "LauncherArchive", fields)) return err(std::move(*e));
  return archive;
}

Result<LauncherUpdatePlatforms, json::Error> read_platforms(const json::Value& v) {
  LauncherUpdatePlatforms platforms;
  const std::array<json::Field, 2> fields{
      json_field(kLinuxPlatformKey, platforms.linux_x86_64, read_archive),
      json_field(kWindowsPlatformKey, platforms.windows_i686, read_archive),
  };
  if (auto e = json::read_record(v, "LauncherUpdatePlatforms", fields)) return err(std::move(*e));
  return platforms;
}

json::Value archive_json(const LauncherArchive& archive) {
  json::Value v = json::Value::object();
  v.set("filename", json::Value::string(archive.filename));
  v.set("size", json::Value::number(archive.size));
  v.set("sha256", json::Value::string(archive.sha256));
  return v;
}

}  // namespace

UpdateResult<LauncherUpdateManifest> read_launcher_update_manifest(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return err(LauncherUpdateError::json(parsed.error().text()));
  LauncherUpdateManifest m;
  const std::array<json::Field, 6> fields{
      json_field("schemaVersion", m.schemaVersion, json::read_u32),
      json_field("product", m.product, json::read_string),
      json_field("channel", m.channel, json::read_string),
      json_field("sequence", m.sequence, json::read_u64),
      json_field("version", m.version, json::read_string),
      json_field("platforms", m.platforms, read_platforms),
  };
  if (auto e = json::read_record(*parsed, "LauncherUpdateManifest", fields)) {
    return err(LauncherUpdateError::json(e->text()));
  }
  return m;
}

json::Value launcher_update_manifest_json(const LauncherUpdateManifest& m) {
  json::Value platforms = json::Value::object();
  platforms.set(kLinuxPlatformKey, archive_json(m.platforms.linux_x86_64));
  platforms.set(kWindowsPlatformKey, archive_json(m.platforms.windows_i686));
  json::Value v = json::Value::object();
  v.set("schemaVersion", json::Value::number(static_cast<std::uint64_t>(m.schemaVersion)));
  v.set("product", json::Value::string(m.product));
  v.set("channel", json::Value::string(m.channel));
  v.set("sequence", json::Value::number(m.sequence));
  v.set("version", json::Value::string(m.version));
  v.set("platforms", std::move(platforms));
  return v;
}

UpdateStatus write_canonical_json(const json::Value& value, std::string& out) {
  auto canonical = json::write_canonical_ascii(value);
  if (!canonical) return update_error(LauncherUpdateErrorKind::NotCanonical);
  out += *canonical;
  return ok_unit;
}

UpdateStatus validate_launcher_update_manifest(const LauncherUpdateManifest& m) {
  using Kind = LauncherUpdateErrorKind;
  if (m.schemaVersion != 1 || m.product != kUpdateProduct || m.channel != kUpdateChannel) {
    return update_error(Kind::Identity);
  }
  if (m.sequence < 1) return update_error(Kind::Sequence);
  if (auto version = parse_launcher_version(m.version); !version) {
    return err(std::move(version).error());
  }
  if (m.platforms.linux_x86_64.filename != kLinuxArchiveName)
    return update_error(Kind::ArchiveName);
  if (m.platforms.linux_x86_64.size < 1) return update_error(Kind::ArchiveSize);
  if (m.platforms.windows_i686.filename != kWindowsArchiveName) {
    return update_error(Kind::ArchiveName);
  }
  if (m.platforms.windows_i686.size < 1) return update_error(Kind::ArchiveSize);
  return ok_unit;
}

LauncherUpdateRelease launcher_update_release(const LauncherUpdateManifest& m,
                                              std::string manifest_sha256) {
  const LauncherArchive& windows = m.platforms.windows_i686;
  return LauncherUpdateRelease{windows.size, windows.filename, windows.sha256,
                               m.sequence,   m.version,        std::move(manifest_sha256)};
}

}  // namespace qelvo::selfupdate
