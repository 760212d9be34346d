// Test-only Minisign signer on OpenSSL Ed25519 and BLAKE2b-512. It reads the unencrypted secret
// keys that `minisign -G -W` writes and signs with any trusted comment, in the prehashed ("ED") or
// legacy ("Ed") form, or with algorithm bytes of the caller's choice.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qelvo::test_signer {

struct SecretKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> seed{};
  std::array<std::uint8_t, 32> public_key{};
};

// Parses an unencrypted minisign secret key file; none for any other text.
std::optional<SecretKey> read_secret_key(std::string_view text);
std::optional<SecretKey> read_secret_key_file(const std::string& path);

struct SignOptions {
  std::string untrusted_comment = "signature from minisign secret key";
  std::string trusted_comment = "timestamp:0";
  bool prehashed = true;
  // When set, these two bytes replace the algorithm id of the signature record.
  std::optional<std::array<std::uint8_t, 2>> algorithm;
};

// The four-line signature file (each line ends with LF).
std::string sign(const SecretKey& key, std::string_view message, const SignOptions& options = {});

// The two-line public key file of a secret key.
std::string public_key_text(const SecretKey& key);

}  // namespace qelvo::test_signer
