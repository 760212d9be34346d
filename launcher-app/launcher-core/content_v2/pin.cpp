/*
 * Keeps a small file, the pin, that records the highest release sequence accepted so far along
 * with its manifest hash, expiry and key hash. accept_content_manifest loads the pin, compares the
 * release with it, verifies the release's bytes again, stores the signed envelope and raises the
 * pin last. Loading accepts only the exact bytes that serialize_manifest_pin would write. Nothing
 * here calls lock_manifest_pin on its own, so a caller that needs loading and raising to be one
 * step must hold that guard around the call.
 */
#include "launcher-core/content_v2/pin.hpp"

#include <array>

#include "launcher-core/client_locks/stage_files.hpp"
#include "launcher-core/content_v2/canonical_json.hpp"
#include "launcher-core/content_v2/envelope_cache.hpp"
#include "launcher-core/content_v2/record_json.hpp"
#include "launcher-core/content_v2/text_rules.hpp"
#include "launcher-core/files/replace.hpp"
#include "launcher-core/files/safe_paths.hpp"

namespace qelvo::content_v2 {
namespace {

using Kind = ContentV2ErrorKind;

// The pin's folder and file name; PinInvalid when it has none.
ContentResult<files::ParentAndName> pin_location(const std::string& pin_path) {
  auto at = content_state_location(pin_path);
  if (!at) return err(std::move(at.error()));
  // Both the lock name and the parent folder are derived from this result, so a path without a
  // file name is refused before anything touches the disk.
  if (at->name.empty()) return err(content_error(Kind::PinInvalid));
  return std::move(at.value());
}

Result<ManifestPin, json::Error> read_manifest_pin(const json::Value& v) {
  ManifestPin pin;
  const std::array<json::Field, 7> fields{
      u32_field("schemaVersion", pin.schemaVersion),
      string_field("product", pin.product),
      string_field("channel", pin.channel),
      string_field("keySha256", pin.keySha256),
      u64_field("highestSequence", pin.highestSequence),
      string_field("manifestSha256", pin.manifestSha256),
      string_field("expiresAt", pin.expiresAt),
  };
  if (auto e = json::read_record(v, "ManifestPin", fields)) return err(std::move(*e));
  return pin;
}

}  // namespace

ContentResult<std::string> manifest_pin_lock_path(const std::string& pin_path) {
  auto at = pin_location(pin_path);
  if (!at) return err(std::move(at.error()));
  // The lock is a separate file beside the pin: "pin.json" gives ".pin.json.qelvo-lock". The pin
  // itself is replaced on each raise, so it would be a poor file to lock.
  return files::join_path(at->parent, "." + at->name + ".qelvo-lock");
}

ContentResult<locks::LockFileGuard> lock_manifest_pin(const std::string& pin_path) {
  auto lock_path = manifest_pin_lock_path(pin_path);
  if (!lock_path) return err(std::move(lock_path.error()));
  auto held = client_locks::lock_file_exclusive(lock_path.value());
  if (!held) return err(storage_error(held.error()));
  // Ownership of the held lock passes to the caller with the guard.
  return std::move(held.value());
}

// Checks the values that read_manifest_pin lets through by type alone. Sequence 0 is not a valid
// pin, so the lowest one is 1.
ContentStatus validate_manifest_pin(const ManifestPin& pin) {
  if (pin.schemaVersion != 1 || pin.product != kContentProduct || pin.channel != kContentChannel ||
      pin.highestSequence == 0 || !parse_utc_timestamp(pin.expiresAt)) {
    return err(content_error(Kind::PinInvalid));
  }
  return ok_unit;
}

ContentResult<std::string> serialize_manifest_pin(const ManifestPin& pin) {
  json::Value v = json::Value::object();
  v.set("schemaVersion", json::Value::number(static_cast<std::uint64_t>(pin.schemaVersion)));
  v.set("product", json::Value::string(pin.product));
  v.set("channel", json::Value::string(pin.channel));
  v.set("keySha256", json::Value::string(pin.keySha256));
  v.set("highestSequence", json::Value::number(pin.highestSequence));
  v.set("manifestSha256", json::Value::string(pin.manifestSha256));
  v.set("expiresAt", json::Value::string(pin.expiresAt));
  auto bytes = write_content_canonical_json(v);
  if (!bytes) return err(std::move(bytes.error()));
  // The newline is part of the file format: load_manifest_pin requires it, cuts it off before
  // parsing and gets it back here when it compares the bytes.
  bytes.value().push_back('\n');
  return std::move(bytes.value());
}

ContentResult<std::optional<ManifestPin>> load_manifest_pin(const std::string& pin_path) {
  auto at = pin_location(pin_path);
  if (!at) return err(std::move(at.error()));
  // Loading has a side effect: the pin's folder is created if needed, even when no pin is found
  // afterwards.
  if (auto made = files::ensure_directory_chain(at->parent); !made) {
    return err(storage_error(made.error()));
  }
  auto bytes = files::read_bounded_file(pin_path, kPinSizeLimit);
  if (!bytes) return err(storage_error(bytes.error()));
  // No file is a normal result, an empty optional, and differs from a read failure, which is an
  // error.
  if (!bytes->has_value()) return std::optional<ManifestPin>();
  const std::string& text = **bytes;
  if (text.back() != '\n') return err(content_error(Kind::PinInvalid));
  auto parsed = json::parse(std::string_view(text).substr(0, text.size() - 1));
  if (!parsed) return err(ContentV2Error::json(parsed.error().text()));
  auto pin = read_manifest_pin(parsed.value());
  if (!pin) return err(ContentV2Error::json(pin.error().text()));
  if (auto valid = validate_manifest_pin(pin.value()); !valid) return err(std::move(valid.error()));
  auto canonical = serialize_manifest_pin(pin.value());
  if (!canonical) return err(std::move(canonical.error()));
  // Parsing alone would accept other spellings of the same values, such as extra spaces between
  // members. Writing the record again and comparing every byte leaves one valid text for each pin.
  if (canonical.value() != text) return err(content_error(Kind::PinInvalid));
  return std::optional<ManifestPin>(std::move(pin.value()));
}

ContentResult<ManifestPin> accept_content_manifest(const std::string& pin_path,
                                                   const VerifiedRelease& release,
                                                   const ContentTrustKey& key,
                                                   std::string_view catalog_text) {
  auto loaded = load_manifest_pin(pin_path);
  if (!loaded) return err(std::move(loaded.error()));
  // Refers into loaded, which has to stay alive until the last use of pin near the end.
  const std::optional<ManifestPin>& pin = loaded.value();
  if (pin) {
    // Checked before the sequences, because the pinned sequence counts only for releases under the
    // same key.
    if (pin->keySha256 != key.keySha256) return err(content_error(Kind::TrustKeyMismatch));
    // With a pin at 7, sequence 6 is rejected as a rollback, 7 passes only with the same manifest
    // hash and expiry, and 8 passes and later raises the pin. Without a pin any sequence gets
    // through this block.
    if (release.sequence < pin->highestSequence) {
      return err(ContentV2Error::rollback_rejected(pin->highestSequence, release.sequence));
    }
    if (release.sequence == pin->highestSequence &&
        (release.manifestSha256 != pin->manifestSha256 || release.expiresAt != pin->expiresAt)) {
      return err(ContentV2Error::conflicting_signed_bytes(release.sequence));
    }
  }
  // Must come before the buffers are dereferenced below.
  if (!release.manifestBytes || !release.signatureBytes) {
    return err(content_error(Kind::CapabilityMismatch));
  }
  // VerifiedRelease is a plain struct with public members, so its fields are not proof of a
  // verification. The result is rebuilt from the bytes and must equal what was passed in. No time
  // is given, so expiry against the clock is not judged here.
  auto again = verify_content_manifest(key, *release.manifestBytes, *release.signatureBytes,
                                       std::nullopt, release.platform, catalog_text);
  if (!again) return err(std::move(again.error()));
  if (!same_verified_release(again.value(), release)) {
    return err(content_error(Kind::CapabilityMismatch));
  }
  auto paths = signed_envelope_paths(pin_path, key.keySha256, release.manifestSha256);
  if (!paths) return err(std::move(paths.error()));
  // Both envelope files are written before the pin. If either write fails, the function returns
  // with the pin unchanged, so the pin is not raised to a release whose envelope was not stored.
  if (auto w = write_envelope_file(paths->manifest, *release.manifestBytes, kManifestSizeLimit);
      !w) {
    return err(std::move(w.error()));
  }
  if (auto w = write_envelope_file(paths->signature, *release.signatureBytes, kSignatureSizeLimit);
      !w) {
    return err(std::move(w.error()));
  }
  // The checks above have shown that hash and expiry match, so the pin on disk already says the
  // same and is not rewritten. The envelope writes have still run.
  if (pin && release.sequence == pin->highestSequence) return *pin;
  ManifestPin raised{1,
                     std::string(kContentProduct),
                     std::string(kContentChannel),
                     key.keySha256,
                     release.sequence,
                     release.manifestSha256,
                     release.expiresAt};
  auto bytes = serialize_manifest_pin(raised);
  if (!bytes) return err(std::move(bytes.error()));
  // The pin moves forward only here. On failure the caller gets a storage error, though the
  // envelope files are already in place; a later call can go through the same steps again.
  if (auto w = files::write_file_atomically(pin_path, bytes.value()); !w) {
    return err(storage_error(w.error()));
  }
  return raised;
}

}  // namespace qelvo::content_v2
