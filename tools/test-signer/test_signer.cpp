/*
 * Turns minisign secret key text into a SecretKey and uses it to produce signature and public key
 * files as strings. Parsing picks the key id, seed and public key out of fixed offsets in the
 * decoded second line. Signing runs Ed25519 twice with the same seed: first over the message or
 * its BLAKE2b-512 digest, then over that signature joined to the trusted comment, so the first
 * result must exist before the second call.
 */
#include "test_signer.hpp"

#include <openssl/evp.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "platform/base/encoding.hpp"

namespace qelvo::test_signer {
namespace {

std::array<std::uint8_t, 64> ed25519_sign(const SecretKey& key, const void* message,
                                          std::size_t size) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, key.seed.data(), key.seed.size()),
      &EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  std::array<std::uint8_t, 64> sig{};
  std::size_t sig_len = sig.size();
  // Ed25519 hashes internally, so the digest type stays null and the message goes through the
  // one-shot EVP_DigestSign. sig_len enters as the buffer capacity, 64.
  if (!pkey || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig.data(), &sig_len, static_cast<const unsigned char*>(message),
                     size) != 1) {
    throw std::runtime_error("Ed25519 signing failed");
  }
  return sig;
}

}  // namespace

std::optional<SecretKey> read_secret_key(std::string_view text) {
  std::size_t first = text.find('\n');
  if (first == std::string_view::npos) return std::nullopt;
  std::string_view line = text.substr(first + 1);
  // A last line without a newline is taken whole; anything after the second line is ignored.
  if (std::size_t end = line.find('\n'); end != std::string_view::npos) line = line.substr(0, end);
  auto bin = encoding::from_base64_strict(line);
  if (!bin || bin->size() != 158) return std::nullopt;
  const auto& b = *bin;
  // "Ed", KDF "\0\0" (unencrypted), checksum "B2", salt, limits, then key id, secret key, checksum.
  if (b[0] != 'E' || b[1] != 'd' || b[2] != 0 || b[3] != 0) return std::nullopt;
  SecretKey key;
  // The key id starts at 54: 2 + 2 + 2 bytes of ids, 32 of salt and 16 of limits. The seed follows
  // at 62 and the public key at 94.
  std::memcpy(key.key_id.data(), b.data() + 54, 8);
  std::memcpy(key.seed.data(), b.data() + 62, 32);
  std::memcpy(key.public_key.data(), b.data() + 94, 32);
  return key;
}

std::optional<SecretKey> read_secret_key_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  return read_secret_key(ss.str());
}

std::string sign(const SecretKey& key, std::string_view message, const SignOptions& options) {
  std::array<std::uint8_t, 64> signature{};
  if (options.prehashed) {
    std::array<std::uint8_t, 64> digest{};
    unsigned int len = 0;
    EVP_Digest(message.data(), message.size(), digest.data(), &len, EVP_blake2b512(), nullptr);
    signature = ed25519_sign(key, digest.data(), digest.size());
  } else {
    signature = ed25519_sign(key, message.data(), message.size());
  }
  std::vector<std::uint8_t> record;
  // The override changes only the label; options.prehashed alone has decided what was signed.
  if (options.algorithm) {
    record.assign(options.algorithm->begin(), options.algorithm->end());
  } else {
    record = {'E', static_cast<std::uint8_t>(options.prehashed ? 'D' : 'd')};
  }
  record.insert(record.end(), key.key_id.begin(), key.key_id.end());
  record.insert(record.end(), signature.begin(), signature.end());
  // The global signature covers the 64 raw signature bytes followed by the comment text, without
  // the "trusted comment: " prefix or the newline.
  std::string global_message(reinterpret_cast<const char*>(signature.data()), signature.size());
  global_message += options.trusted_comment;
  const auto global = ed25519_sign(key, global_message.data(), global_message.size());
  std::string out = "untrusted comment: " + options.untrusted_comment + "\n";
  out += encoding::to_base64(record.data(), record.size()) + "\n";
  out += "trusted comment: " + options.trusted_comment + "\n";
  out += encoding::to_base64(global.data(), global.size()) + "\n";
  return out;
}

std::string public_key_text(const SecretKey& key) {
  std::vector<std::uint8_t> bin{'E', 'd'};
  bin.insert(bin.end(), key.key_id.begin(), key.key_id.end());
  bin.insert(bin.end(), key.public_key.begin(), key.public_key.end());
  char id[17];
  std::uint64_t v = 0;
  // The id is read as little-endian, so bytes 01 02 03 04 05 06 07 08 print as 0807060504030201.
  // Those 16 digits and the terminator fill id exactly.
  for (int i = 7; i >= 0; --i) v = (v << 8) | key.key_id[i];
  std::snprintf(id, sizeof id, "%016llX", static_cast<unsigned long long>(v));
  return std::string("untrusted comment: minisign public key ") + id + "\n" +
         encoding::to_base64(bin.data(), bin.size()) + "\n";
}

}  // namespace qelvo::test_signer
