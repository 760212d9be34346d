// SHA-256 through OpenSSL's EVP interface: incremental hashing, one-shot helpers, lower-case hex,
// and the streaming hash of an open descriptor with a 1 MiB read buffer (memory stays the same
// whatever the file's size).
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

// One running digest. The algorithm object is fetched once per process and shared.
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
  // The digest of everything added; the hasher starts again empty afterwards.
  Digest finish();

 private:
  EVP_MD_CTX* ctx_ = nullptr;
};

Digest digest_of(std::string_view bytes);
// 64 characters from "0123456789abcdef", high nibble first.
std::string to_hex(const Digest& digest);
std::string hex_of(std::string_view bytes);
// 64 hexadecimal digits of either case -> digest; none otherwise.
std::optional<Digest> from_hex(std::string_view text);

struct StreamDigest {
  Digest digest;
  std::uint64_t bytes = 0;  // how many bytes were hashed
};

// Hashes `fd` from its current position to its end, or at most `max_bytes` when given, reading
// `block_size` bytes at a time (1 MiB unless given; EINTR retried) into one buffer allocated for
// the call. `progress`, when set, gets the running byte count after each read. The position is
// moved to where reading stopped.
Result<StreamDigest, platform::OsError> hash_descriptor(
    int fd, std::optional<std::uint64_t> max_bytes = std::nullopt,
    const std::function<void(std::uint64_t)>& progress = {},
    std::size_t block_size = kReadBufferSize);

}  // namespace qelvo::sha256
