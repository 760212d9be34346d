#include "launcher-core/selfupdate/signed_manifest.hpp"

#include "launcher-core/content_v2/canonical_json.hpp"
#include "launcher-core/files/digest_text.hpp"
#include "platform/base/utf8.hpp"

namespace qelvo::selfupdate {

UpdateResult<VerifiedLauncherUpdate> verify_launcher_update_manifest(
    const LauncherUpdateTrustKey& key, std::string_view manifest, std::string_view signature) {
  using Kind = LauncherUpdateErrorKind;
  if (manifest.empty() || manifest.size() > kManifestSizeLimit) {
    return update_error(Kind::ManifestSize);
  }
  if (signature.empty() || signature.size() > kSignatureSizeLimit) {
    return update_error(Kind::SignatureSize);
  }
  if (!utf8::is_valid(signature)) return update_error(Kind::SignatureEnvelope);
  auto decoded = minisign::decode_signature(signature);
  if (!decoded) return err(LauncherUpdateError::minisign(decoded.error().message));
  auto verified = minisign::verify(key.key, manifest, *decoded, /*allow_legacy=*/false);
  if (!verified) return err(LauncherUpdateError::minisign(verified.error().message));

  if (!content_v2::has_canonical_bytes(manifest)) return update_error(Kind::NotCanonical);
  auto parsed = read_launcher_update_manifest(manifest.substr(0, manifest.size() - 1));
  if (!parsed) return err(std::move(parsed).error());
  std::string canonical;
  if (auto written = write_canonical_json(launcher_update_manifest_json(*parsed), canonical);
      !written) {
    return err(std::move(written).error());
  }
  canonical.push_back('\n');
  if (canonical != manifest) return update_error(Kind::NotCanonical);
  if (auto valid = validate_launcher_update_manifest(*parsed); !valid) {
    return err(std::move(valid).error());
  }
  auto manifest_sha256 = files::sha256_hex(manifest);
  if (!manifest_sha256) return err(LauncherUpdateError::minisign(manifest_sha256.error().text()));
  LauncherUpdateRelease release = launcher_update_release(*parsed, *manifest_sha256);
  return VerifiedLauncherUpdate{std::move(*parsed), std::move(release)};
}

}  // namespace qelvo::selfupdate
