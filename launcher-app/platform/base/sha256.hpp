// SHA-256 through OpenSSL's EVP interface: incremental hashing, one-shot helpers, lower-case hex,
// and the streaming hash of an open descriptor with a 1 MiB read buffer (memory stays the same
// whatever the file's size).
//
// The crypto library can fail a digest (the algorithm cannot be fetched, a context cannot be
// made): the digest is then not given but the error "SHA-256 digest failed in the crypto
// library", which each caller turns into its own error. Nothing here ends the process.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/result.hpp"
#include "platform/os/error.hpp"

typedef struct evp_md_ctx_st EVP_MD_CTX;

namespace qelvo::sha256 {

using Digest = std::array<std::uint8_t, 32>;

inline constexpr std::size_t kReadBufferSize = 1 << 20;

// The failure of a digest in the crypto library.
platform::OsError digest_failure();

// One running digest. The algorithm object is fetched once per process and shared. A failure of
// the crypto library is kept until finish() reports it; bytes added after it are ignored.
class Hasher {
 public:
  Hasher();
  ~Hasher();
  Hasher(Hasher&& other) noexcept;
  Hasher& operator=(Hasher&& other) noexcept;
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;

  void update(const void* data, std::size_t size);
  void update(std::string_view bytes) { update(bytes.data(), bytes.size()); }
  // The digest of everything added, or digest_failure(); the hasher starts again empty afterwards.
  Result<Digest, platform::OsError> finish();

 private:
  // (Re)starts the digest; whether the crypto library could.
  bool start();

  EVP_MD_CTX* ctx_ = nullptr;
  bool failed_ = false;
  bool fed_ = false;  // bytes were added since the digest started
};

Result<Digest, platform::OsError> digest_of(std::string_view bytes);
// 64 characters from "0123456789abcdef", high nibble first.
std::string to_hex(const Digest& digest);
Result<std::string, platform::OsError> hex_of(std::string_view bytes);
// 64 hexadecimal digits of either case -> digest; none otherwise.
std::optional<Digest> from_hex(std::string_view text);

struct StreamDigest {
  Digest digest;
  std::uint64_t bytes = 0;  // how many bytes were hashed
};

// Hashes `fd` from its current position to its end, or at most `max_bytes` when given, reading
// `block_size` bytes at a time (1 MiB unless given; EINTR retried) into one buffer allocated for
// the call. `progress`, when set, gets the running byte count after each read. The position is
// moved to where reading stopped. A failed read gives its error, a failed digest digest_failure().
Result<StreamDigest, platform::OsError> hash_descriptor(
    int fd, std::optional<std::uint64_t> max_bytes = std::nullopt,
    const std::function<void(std::uint64_t)>& progress = {},
    std::size_t block_size = kReadBufferSize);

}  // namespace qelvo::sha256
