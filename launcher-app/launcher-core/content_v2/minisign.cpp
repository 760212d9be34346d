/*
 * Decodes minisign keys and signatures from text and checks a message against them with OpenSSL.
 * The decoders split the text into lines, turn the base64 lines into fixed-size binary records and
 * copy their parts into PublicKey and Signature. verify then takes both and makes two Ed25519
 * checks with the same key: one over the message or its BLAKE2b-512 digest, the other over the
 * signature bytes joined with the trusted comment. Both must pass. No state is kept between calls.
 */
#include "launcher-core/content_v2/minisign.hpp"

#include <openssl/evp.h>

#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "launcher-core/content_v2/signed_lines.hpp"
#include "platform/base/encoding.hpp"

namespace qelvo::minisign {
namespace {

constexpr std::string_view kTrustedPrefix = "trusted comment: ";

Error error(std::string_view message) { return Error{std::string(message)}; }

// Strips a carriage return at the end only, so base64 lines from a file with CRLF endings decode,
// while one at the front stays and is left to the strict decoder.
std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view line) {
  return encoding::from_base64_strict(trim_blanks(line));
}

// sig must point to 64 readable bytes, since the length is fixed in the call and not passed in. A
// key or context that OpenSSL cannot create counts as a failed verification.
bool ed25519_verify(const std::array<std::uint8_t, 32>& public_key, const std::uint8_t* sig,
                    const std::uint8_t* message, std::size_t size) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()),
      &EVP_PKEY_free);
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx) return false;
  // The digest type is null because Ed25519 hashes internally; OpenSSL accepts no separate digest
  // for it and needs the one-shot EVP_DigestVerify below.
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  // OpenSSL returns 0 for a mismatch and may return a negative value for other errors, so only
  // exactly 1 counts as success.
  return EVP_DigestVerify(ctx.get(), sig, 64, message, size) == 1;
}

std::optional<std::array<std::uint8_t, 64>> blake2b512(std::string_view message) {
  std::array<std::uint8_t, 64> digest{};
  unsigned int len = 0;
  if (EVP_Digest(message.data(), message.size(), digest.data(), &len, EVP_blake2b512(), nullptr) !=
          1 ||
      len != digest.size()) {
    return std::nullopt;
  }
  return digest;
}

}  // namespace

Result<PublicKey, Error> decode_public_key_line(std::string_view base64_line) {
  auto bin = decode_base64(base64_line);
  // 2 algorithm bytes + 8 key id bytes + 32 key bytes = 42. The size check makes the fixed offsets
  // 2 and 10 below valid.
  if (!bin || bin->size() != 42) return err(error(kInvalidEncoding));
  const auto& b = *bin;
  if (!(b[0] == 'E' && (b[1] == 'd' || b[1] == 'D'))) return err(error(kUnsupportedAlgorithm));
  PublicKey key;
  std::memcpy(key.key_id.data(), b.data() + 2, 8);
  std::memcpy(key.key.data(), b.data() + 10, 32);
  return key;
}

Result<PublicKey, Error> decode_public_key(std::string_view text) {
  auto lines = content_v2::split_at_lf(text);
  if (lines.size() < 2) return err(error(kInvalidEncoding));
  return decode_public_key_line(lines[1]);
}

Result<Signature, Error> decode_signature(std::string_view text) {
  auto lines = content_v2::split_at_lf(text);
  // Lines after the fourth are ignored, and the first is never looked at.
  if (lines.size() < 4) return err(error(kInvalidEncoding));
  auto record = decode_base64(lines[1]);
  // 2 algorithm bytes + 8 key id bytes + 64 signature bytes = 74.
  if (!record || record->size() != 74) return err(error(kInvalidEncoding));
  std::string_view trusted = lines[2];
  // Removes just one line-ending byte. Other trailing blanks stay, because the comment is part of
  // the signed bytes and trimming it would break the global signature.
  if (!trusted.empty() && trusted.back() == '\r') trusted.remove_suffix(1);
  auto global = decode_base64(lines[3]);
  if (!global || global->size() != 64) return err(error(kInvalidEncoding));
  const auto& r = *record;
  Signature sig;
  if (r[0] == 'E' && r[1] == 'd') {
    sig.prehashed = false;
  } else if (r[0] == 'E' && r[1] == 'D') {
    sig.prehashed = true;
  } else {
    return err(error(kUnsupportedAlgorithm));
  }
  // substr shortens itself on a line with fewer than 17 characters, so such a line simply compares
  // unequal. After this check the substr below cannot start past the end.
  if (trusted.substr(0, kTrustedPrefix.size()) != kTrustedPrefix) {
    return err(error(kInvalidEncoding));
  }
  sig.trusted_comment = std::string(trusted.substr(kTrustedPrefix.size()));
  std::memcpy(sig.key_id.data(), r.data() + 2, 8);
  std::memcpy(sig.signature.data(), r.data() + 10, 64);
  std::memcpy(sig.global_signature.data(), global->data(), 64);
  return sig;
}

Result<Unit, Error> verify(const PublicKey& key, std::string_view message,
                           const Signature& signature, bool allow_legacy) {
  if (key.key_id != signature.key_id) return err(error(kUnexpectedKeyId));
  if (!signature.prehashed && !allow_legacy) return err(error(kUnexpectedAlgorithm));
  bool ok = false;
  if (signature.prehashed) {
    auto digest = blake2b512(message);
    // A failed digest leaves ok false and is reported like a bad signature.
    ok = digest &&
         ed25519_verify(key.key, signature.signature.data(), digest->data(), digest->size());
  } else {
    ok = ed25519_verify(key.key, signature.signature.data(),
                        reinterpret_cast<const std::uint8_t*>(message.data()), message.size());
  }
  if (!ok) return err(error(kVerificationFailed));
  // Signature bytes first, then the comment without its prefix: a two-character comment gives 64 +
  // 2 = 66 bytes. This ties the comment to this one signature.
  std::string global_message(reinterpret_cast<const char*>(signature.signature.data()),
                             signature.signature.size());
  global_message += signature.trusted_comment;
  if (!ed25519_verify(key.key, signature.global_signature.data(),
                      reinterpret_cast<const std::uint8_t*>(global_message.data()),
                      global_message.size())) {
    return err(error(kVerificationFailed));
  }
  return ok_unit;
}

}  // namespace qelvo::minisign
