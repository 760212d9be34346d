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
  const auto invalid = [] {
    return err(content_error(ContentV2ErrorKind::SignatureEnvelopeInvalid));
  };
  for (unsigned char c : signature) {
    if (c >= 0x80) return invalid();
  }
  auto lines = split_signed_lines(signature, 4);
  if (!lines) return invalid();
  constexpr std::string_view kUntrusted = "untrusted comment: ";
  constexpr std::string_view kTrusted = "trusted comment: ";
  const auto& l = *lines;
  if (!l[0].starts_with(kUntrusted)) return invalid();
  if (l[1].empty()) return invalid();
  if (!l[2].starts_with(kTrusted)) return invalid();
  if (l[3].empty()) return invalid();
  auto decoded = minisign::decode_signature(signature);
  if (!decoded) return err(ContentV2Error::minisign(decoded.error().message));
  auto verified =
      minisign::verify(key.publicKey, manifest, decoded.value(), /*allow_legacy=*/false);
  if (!verified) return err(ContentV2Error::minisign(verified.error().message));
  return ok_unit;
}

}  // namespace qelvo::content_v2
