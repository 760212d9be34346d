#include "launcher-core/assessment/installed_release.hpp"

#include "launcher-core/assessment/receipt.hpp"
#include "launcher-core/content_v2/envelope_cache.hpp"
#include "launcher-core/content_v2/pin.hpp"

namespace qelvo::assessment {

std::optional<content_v2::VerifiedRelease> load_installed_release(
    const content_v2::VerifiedRelease& required, const content_v2::ContentTrustKey& key,
    const std::string& pin_path, const std::string& receipt_path, std::string_view catalog_text) {
  auto read = read_verification_receipt(receipt_path);
  if (!read || !*read) return std::nullopt;
  const VerificationReceipt& receipt = **read;
  if (receipt.schemaVersion != 1 || receipt.sequence == 0 || receipt.targetId != TargetId::GamePak ||
      receipt.identity.size == 0 || receipt.identity.size != files::stamp_size(receipt.stamp)) {
    return std::nullopt;
  }
  if (!(receipt.sequence < required.sequence) || receipt.platform != required.platform) {
    return std::nullopt;
  }

  auto pin_lock = content_v2::lock_manifest_pin(pin_path);
  if (!pin_lock) return std::nullopt;
  auto pin = content_v2::load_manifest_pin(pin_path);
  if (!pin || !*pin) return std::nullopt;
  if ((*pin)->keySha256 != key.keySha256) return std::nullopt;
  if (!required.manifestBytes || !required.signatureBytes) return std::nullopt;
  auto again = content_v2::verify_content_manifest(key, *required.manifestBytes,
                                                   *required.signatureBytes, std::nullopt,
                                                   required.platform, catalog_text);
  if (!again || !content_v2::same_verified_release(*again, required)) return std::nullopt;
  if ((*pin)->highestSequence != required.sequence ||
      (*pin)->manifestSha256 != required.manifestSha256 ||
      (*pin)->expiresAt != required.expiresAt) {
    return std::nullopt;
  }
  auto installed = content_v2::load_cached_envelope(pin_path, receipt.manifestSha256,
                                                    receipt.sequence, key, required.platform,
                                                    catalog_text);
  if (!installed) return std::nullopt;
  return std::move(*installed);
}

}  // namespace qelvo::assessment
