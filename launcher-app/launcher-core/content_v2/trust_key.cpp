/*
 * Turns the key text into a usable key and its digest, stopping at the first step that fails: line
 * layout, decoding, then hashing.
 */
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
  // Hashes the text as given, so a changed comment line gives another digest for the same key.
  auto key_sha256 = files::sha256_hex(key_text);
  if (!key_sha256) return err(ContentV2Error::minisign(key_sha256.error().text()));
  return ContentTrustKey{key.value(), *key_sha256};
}

}  // namespace qelvo::content_v2
