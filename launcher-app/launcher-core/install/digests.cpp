#include "launcher-core/install/digests.hpp"

#include <openssl/crypto.h>

#include "platform/base/encoding.hpp"

namespace qelvo::install {

bool sha256_digests_equal(const sha256::Digest& a, const sha256::Digest& b) {
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool digest_matches_hex(const sha256::Digest& digest, std::string_view expected) {
  if (!encoding::is_lower_sha256_hex(expected)) return false;
  auto decoded = sha256::from_hex(expected);
  return decoded && sha256_digests_equal(digest, *decoded);
}

}  // namespace qelvo::install
