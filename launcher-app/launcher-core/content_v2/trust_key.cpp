#include "launcher-core/content_v2/trust_key.hpp"

#include "launcher-core/content_v2/signed_lines.hpp"
#include "launcher-core/files/digest_text.hpp"

namespace qelvo::content_v2 {

ContentResult<ContentTrustKey> load_content_trust_key(std::string_view key_text) {
  if (!split_minisign_lines(key_text, 2)) {
    return err(content_error(ContentV2ErrorKind::PublicKeyEnvelopeInvalid));
  }
  auto key = minisign::decode_public_key(key_text);
  if (!key) return err(ContentV2Error::minisign(key.error().message));
  return ContentTrustKey{key.value(), files::sha256_hex(key_text)};
}

}  // namespace qelvo::content_v2
