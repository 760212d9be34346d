#include "launcher-core/selfupdate/pin.hpp"

#include <array>

#include "launcher-core/files/replace.hpp"
#include "launcher-core/files/safe_paths.hpp"
#include "platform/base/json_fields.hpp"

namespace qelvo::selfupdate {
namespace {

using Kind = LauncherUpdateErrorKind;
using json::json_field;

Err<LauncherUpdateError> state_access(const files::ContentFileError& e) {
  return err(LauncherUpdateError::state_access(e.text()));
}

UpdateResult<LauncherUpdatePin> read_pin(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return err(LauncherUpdateError::json(parsed.error().text()));
  LauncherUpdatePin pin;
  const std::array<json::Field, 6> fields{
      json_field("schemaVersion", pin.schemaVersion, json::read_u32),
      json_field("product", pin.product, json::read_string),
      json_field("channel", pin.channel, json::read_string),
      json_field("keySha256", pin.keySha256, json::read_string),
      json_field("highestSequence", pin.highestSequence, json::read_u64),
      json_field("manifestSha256", pin.manifestSha256, json::read_string),
  };
  if (auto e = json::read_record(*parsed, "LauncherUpdatePin", fields)) {
    return err(LauncherUpdateError::json(e->text()));
  }
  return pin;
}

UpdateStatus store_pin(const std::string& pin_path, const LauncherUpdateRelease& release,
                       std::string_view key_sha256) {
  const LauncherUpdatePin pin{1,
                              std::string(kUpdateProduct),
                              std::string(kUpdateChannel),
                              std::string(key_sha256),
                              release.sequence,
                              release.manifestSha256};
  auto bytes = serialize_launcher_update_pin(pin);
  if (!bytes) return err(std::move(bytes).error());
  if (auto written = files::write_file_atomically(pin_path, *bytes); !written) {
    return state_access(written.error());
  }
  return ok_unit;
}

}  // namespace

UpdateResult<std::string> serialize_launcher_update_pin(const LauncherUpdatePin& pin) {
  json::Value v = json::Value::object();
  v.set("schemaVersion", json::Value::number(static_cast<std::uint64_t>(pin.schemaVersion)));
  v.set("product", json::Value::string(pin.product));
  v.set("channel", json::Value::string(pin.channel));
  v.set("keySha256", json::Value::string(pin.keySha256));
  v.set("highestSequence", json::Value::number(pin.highestSequence));
  v.set("manifestSha256", json::Value::string(pin.manifestSha256));
  std::string bytes;
  if (auto written = write_canonical_json(v, bytes); !written)
    return err(std::move(written).error());
  bytes.push_back('\n');
  return bytes;
}

UpdateStatus check_launcher_update_pin(const std::string& pin_path,
                                       const LauncherUpdateRelease& release,
                                       std::string_view key_sha256) {
  auto absolute = files::absolute_lexical_path(pin_path);
  if (!absolute) return state_access(absolute.error());
  auto location = files::split_parent(*absolute);
  if (!location) return update_error(Kind::PinState);
  if (auto made = files::ensure_directory_chain(location->parent); !made) {
    return state_access(made.error());
  }
  auto bytes = files::read_bounded_file(*absolute, kPinSizeLimit);
  if (!bytes) return state_access(bytes.error());
  if (!bytes->has_value()) return store_pin(*absolute, release, key_sha256);

  const std::string& text = **bytes;
  if (text.back() != '\n') return update_error(Kind::PinState);
  auto pin = read_pin(std::string_view(text).substr(0, text.size() - 1));
  if (!pin) return err(std::move(pin).error());
  if (pin->schemaVersion != 1 || pin->product != kUpdateProduct || pin->channel != kUpdateChannel ||
      pin->highestSequence < 1) {
    return update_error(Kind::PinState);
  }
  auto canonical = serialize_launcher_update_pin(*pin);
  if (!canonical) return err(std::move(canonical).error());
  if (*canonical != text) return update_error(Kind::PinState);
  if (pin->keySha256 != key_sha256) return update_error(Kind::TrustKey);

  if (release.sequence < pin->highestSequence) {
    return err(LauncherUpdateError::rollback(pin->highestSequence, release.sequence));
  }
  if (release.sequence == pin->highestSequence) {
    if (release.manifestSha256 == pin->manifestSha256) return ok_unit;
    return err(LauncherUpdateError::conflicting_bytes(pin->highestSequence));
  }
  return store_pin(*absolute, release, key_sha256);
}

}  // namespace qelvo::selfupdate
