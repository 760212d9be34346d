#include "platform/base/sha256.hpp"

#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "platform/base/encoding.hpp"

namespace qelvo::sha256 {
namespace {

// Fetched once and kept for the life of the process.
const EVP_MD* algorithm() {
  static const EVP_MD* md = [] {
    EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (!fetched) std::abort();
    return fetched;
  }();
  return md;
}

}  // namespace

Hasher::Hasher() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_ || EVP_DigestInit_ex2(ctx_, algorithm(), nullptr) != 1) std::abort();
}

Hasher::~Hasher() { EVP_MD_CTX_free(ctx_); }

Hasher::Hasher(Hasher&& other) noexcept : ctx_(other.ctx_) { other.ctx_ = nullptr; }

Hasher& Hasher::operator=(Hasher&& other) noexcept {
  if (this != &other) {
    EVP_MD_CTX_free(ctx_);
    ctx_ = other.ctx_;
    other.ctx_ = nullptr;
  }
  return *this;
}

void Hasher::update(const void* data, std::size_t size) {
  if (size > 0 && EVP_DigestUpdate(ctx_, data, size) != 1) std::abort();
}

Digest Hasher::finish() {
  Digest out{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx_, out.data(), &len) != 1 || len != out.size()) std::abort();
  if (EVP_DigestInit_ex2(ctx_, algorithm(), nullptr) != 1) std::abort();
  return out;
}

Digest digest_of(std::string_view bytes) {
  Hasher h;
  h.update(bytes);
  return h.finish();
}

std::string to_hex(const Digest& digest) { return encoding::to_hex(digest.data(), digest.size()); }

std::string hex_of(std::string_view bytes) { return to_hex(digest_of(bytes)); }

std::optional<Digest> from_hex(std::string_view text) {
  if (text.size() != 64) return std::nullopt;
  auto bytes = encoding::from_hex(text);
  if (!bytes) return std::nullopt;
  Digest out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

Result<StreamDigest, platform::OsError> hash_descriptor(
    int fd, std::optional<std::uint64_t> max_bytes,
    const std::function<void(std::uint64_t)>& progress, std::size_t block_size) {
  if (block_size == 0) block_size = kReadBufferSize;
  std::unique_ptr<unsigned char[]> buffer(new unsigned char[block_size]());
  Hasher h;
  std::uint64_t total = 0;
  for (;;) {
    std::size_t want = block_size;
    if (max_bytes) {
      if (total >= *max_bytes) break;
      want = static_cast<std::size_t>(std::min<std::uint64_t>(want, *max_bytes - total));
    }
    ssize_t n = ::read(fd, buffer.get(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(platform::OsError::last());
    }
    if (n == 0) break;
    h.update(buffer.get(), static_cast<std::size_t>(n));
    total += static_cast<std::uint64_t>(n);
    if (progress) progress(total);
  }
  return StreamDigest{h.finish(), total};
}

}  // namespace qelvo::sha256
