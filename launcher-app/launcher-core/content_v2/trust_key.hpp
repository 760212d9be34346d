// The content channel's trust key: the one Minisign public key whose signatures the launcher
// accepts for content releases, and its digest, which names the key in the acceptance pin and the
// cache.
#pragma once

#include <string>
#include <string_view>

#include "launcher-core/content_v2/error.hpp"
#include "launcher-core/content_v2/minisign.hpp"

namespace qelvo::content_v2 {

struct ContentTrustKey {
  minisign::PublicKey publicKey;
  std::string keySha256;  // SHA-256 of the whole key text
};

// Parses a two-line Minisign public key text (the build embeds the content channel's key text and
// passes it here once at start-up).
ContentResult<ContentTrustKey> load_content_trust_key(std::string_view key_text);

}  // namespace qelvo::content_v2
