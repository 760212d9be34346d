#include "launcher-core/content_v2/trust_key.hpp"

#include "launcher-core/content_v2/signed_lines.hpp"
#include "launcher-core/files/digest_text.hpp"

namespace qelvo::content_v2 {

ContentResult<ContentTrustKey> load_content_trust_key(std::string_view key_text) {
  const auto invalid = [] {
    return err(content_error(ContentV2ErrorKind::PublicKeyEnvelopeInvalid));
  };
  for (unsigned char c : key_text) {
    if (c >= 0x80) return invalid();
  }
  auto lines = split_signed_lines(key_text, 2);
  if (!lines) return invalid();
  constexpr std::string_view kPrefix = "untrusted comment: ";
  if ((*lines)[0].size() < kPrefix.size() || !(*lines)[0].starts_with(kPrefix)) return invalid();
  if ((*lines)[1].empty()) return invalid();
  auto key = minisign::decode_public_key(key_text);
  if (!key) return err(ContentV2Error::minisign(key.error().message));
  return ContentTrustKey{key.value(), files::sha256_hex(key_text)};
}

}  // namespace qelvo::content_v2
