// Minisign verification on OpenSSL: public keys, four-line signature files, prehashed (BLAKE2b-512)
// and legacy Ed25519 signatures, the key-id check and the global signature over the trusted
// comment. Its messages are the ones the launcher's error texts embed.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/result.hpp"

namespace qelvo::minisign {

inline constexpr std::string_view kInvalidEncoding = "Invalid encoding in minisign data";
inline constexpr std::string_view kUnsupportedAlgorithm =
    "This signature algorithm is not supported by this implementation";
inline constexpr std::string_view kUnexpectedKeyId =
    "The signature was created with a different key than the one provided";
inline constexpr std::string_view kUnexpectedAlgorithm = "Unexpected signature algorithm";
inline constexpr std::string_view kVerificationFailed = "The signature verification failed";

struct Error {
  std::string message;
};

using KeyId = std::array<std::uint8_t, 8>;

struct PublicKey {
  KeyId key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct Signature {
  bool prehashed = true;  // algorithm "ED"; false for the legacy "Ed"
  KeyId key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};
};

// Decodes the base64 public key line (42 bytes: "Ed" or "ED", key id, Ed25519 key).
Result<PublicKey, Error> decode_public_key_line(std::string_view base64_line);
// Decodes a public key file: its second line is the key.
Result<PublicKey, Error> decode_public_key(std::string_view text);
// Decodes a signature file: untrusted comment, signature record, trusted comment, global signature.
Result<Signature, Error> decode_signature(std::string_view text);

// Verifies `message` in this order: key id, algorithm (legacy refused unless allowed), the Ed25519
// signature, the global signature over the signature bytes and the trusted comment.
Result<Unit, Error> verify(const PublicKey& key, std::string_view message,
                           const Signature& signature, bool allow_legacy);

}  // namespace qelvo::minisign
