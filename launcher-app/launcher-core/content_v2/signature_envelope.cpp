#include "launcher-core/content_v2/signature_envelope.hpp"

#include "launcher-core/content_v2/signed_lines.hpp"

namespace qelvo::content_v2 {

ContentStatus verify_signature_envelope(const ContentTrustKey& key, std::string_view manifest,
                                        std::string_view signature) {
  if (manifest.empty() || manifest.size() > kManifestSizeLimit) {
    return err(content_error(ContentV2ErrorKind::ManifestSizeOutOfRange));
  }
  if (signature.empty() || signature.size() > kSignatureSizeLimit) {
    return err(content_error(ContentV2ErrorKind::SignatureSizeOutOfRange));
  }
  auto lines = split_minisign_lines(signature, 4);
  if (!lines || !(*lines)[2].starts_with("trusted comment: ") || (*lines)[3].empty()) {
    return err(content_error(ContentV2ErrorKind::SignatureEnvelopeInvalid));
  }
  auto decoded = minisign::decode_signature(signature);
  if (!decoded) return err(ContentV2Error::minisign(decoded.error().message));
  auto verified =
      minisign::verify(key.publicKey, manifest, decoded.value(), /*allow_legacy=*/false);
  if (!verified) return err(ContentV2Error::minisign(verified.error().message));
  return ok_unit;
}

}  // namespace qelvo::content_v2
