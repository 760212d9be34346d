/*
 * Builds the key pair and catalog text that the fuzz targets share, each made on first use and
 * then kept for the life of the process. The seed bytes become an Ed25519 key through OpenSSL, its
 * public half is written as text, and the content trust key loader reads that text back.
 */
#include "fuzz_keys.hpp"

#include <openssl/evp.h>

#include <cstdlib>
#include <memory>

namespace qelvo::fuzz {
namespace {

FuzzKeys make_keys() {
  FuzzKeys keys;
  // Constant bytes (1, 8, 15, ...) rather than random ones, so an input that fails under the
  // fuzzer fails the same way when replayed.
  for (std::size_t i = 0; i < keys.secret.seed.size(); ++i)
    keys.secret.seed[i] = static_cast<std::uint8_t>(i * 7 + 1);
  for (std::size_t i = 0; i < keys.secret.key_id.size(); ++i)
    keys.secret.key_id[i] = static_cast<std::uint8_t>(0xa0 + i);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, keys.secret.seed.data(),
                                   keys.secret.seed.size()),
      &EVP_PKEY_free);
  // In: the buffer's capacity; out: the bytes written.
  std::size_t len = keys.secret.public_key.size();
  if (!pkey || EVP_PKEY_get_raw_public_key(pkey.get(), keys.secret.public_key.data(), &len) != 1) {
    std::abort();
  }
  keys.public_text = test_signer::public_key_text(keys.secret);
  auto trust = content_v2::load_content_trust_key(keys.public_text);
  // Aborting stops the run at once instead of fuzzing with an unusable key.
  if (!trust) std::abort();
  keys.trust_key = trust.value();
  return keys;
}

}  // namespace

const FuzzKeys& fuzz_keys() {
  static const FuzzKeys keys = make_keys();
  return keys;
}

const std::string& fuzz_catalog() {
  // The text opens at the brace and ends with a newline.
  static const std::string catalog = R"({
  "schemaVersion": 1,
  "catalogId": "velmoran-1.2.4.13-r208022",
  "clientRevision": "r208022",
  "sourceArchive": {
    "fileName": "Velmoran 1.2.4.13 (r208022) for Qelvo.7z",
    "size": 8811173607,
    "sha256": "1111111111111111111111111111111111111111111111111111111111111111"
  },
  "targets": [
    {"targetId": "velmoran-executable", "platform": "both", "size": 4059144, "sha256": "2222222222222222222222222222222222222222222222222222222222222222"},
    {"targetId": "cry-render-d3d10", "platform": "both", "size": 3918336, "sha256": "3333333333333333333333333333333333333333333333333333333333333333"},
    {"targetId": "cry-system", "platform": "both", "size": 1355264, "sha256": "4444444444444444444444444444444444444444444444444444444444444444"},
    {"targetId": "game-pak", "platform": "both", "size": 24885257728, "sha256": "5555555555555555555555555555555555555555555555555555555555555555"}
  ]
}
)";
  return catalog;
}

}  // namespace qelvo::fuzz
