// A fixed Ed25519 key pair (from a constant seed) as a Minisign trust key, and the catalog the
// fuzzed manifests are checked against.
#pragma once

#include <string>

#include "launcher-core/content_v2/trust_key.hpp"
#include "test_signer.hpp"

namespace qelvo::fuzz {

struct FuzzKeys {
  test_signer::SecretKey secret;
  std::string public_text;
  content_v2::ContentTrustKey trust_key;
};

const FuzzKeys& fuzz_keys();
// The catalog of the seed corpus (corpus/manifest/*).
const std::string& fuzz_catalog();

}  // namespace qelvo::fuzz
