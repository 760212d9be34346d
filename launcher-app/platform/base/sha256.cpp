#include "platform/base/sha256.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>

#include "platform/base/encoding.hpp"
#include "platform/base/sha256_test_hooks.hpp"

namespace qelvo::sha256 {
namespace {

std::atomic<EVP_MD*> fetched_algorithm{nullptr};

// Fetched once and kept for the life of the process; none while the library cannot give it.
const EVP_MD* algorithm() {
  if (EVP_MD* md = fetched_algorithm.load()) return md;
  EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  if (!fetched) return nullptr;
  EVP_MD* earlier = nullptr;
  if (!fetched_algorithm.compare_exchange_strong(earlier, fetched)) {
    EVP_MD_free(fetched);  // another thread kept its own first
    return earlier;
  }
  return fetched;
}

}  // namespace

platform::OsError digest_failure() {
  ERR_clear_error();  // the library's reasons stay out of the fixed text
  return platform::OsError::custom("SHA-256 digest failed in the crypto library");
}

Hasher::Hasher() : ctx_(EVP_MD_CTX_new()) { failed_ = !start(); }

Hasher::~Hasher() { EVP_MD_CTX_free(ctx_); }

Hasher::Hasher(Hasher&& other) noexcept
    : ctx_(other.ctx_), failed_(other.failed_), fed_(other.fed_) {
  other.ctx_ = nullptr;
  other.failed_ = true;
}

Hasher& Hasher::operator=(Hasher&& other) noexcept {
  if (this != &other) {
    EVP_MD_CTX_free(ctx_);
    ctx_ = other.ctx_;
    failed_ = other.failed_;
    fed_ = other.fed_;
    other.ctx_ = nullptr;
    other.failed_ = true;
  }
  return *this;
}

bool Hasher::start() {
  fed_ = false;
  if (test_hooks::refuse_digests()) return false;
  const EVP_MD* md = algorithm();
  return ctx_ && md && EVP_DigestInit_ex2(ctx_, md, nullptr) == 1;
}

void Hasher::update(const void* data, std::size_t size) {
  if (failed_ || size == 0) return;
  fed_ = true;
  if (test_hooks::refuse_call(test_hooks::DigestCall::Update) ||
      EVP_DigestUpdate(ctx_, data, size) != 1) {
    failed_ = true;
  }
}

Result<Digest, platform::OsError> Hasher::finish() {
  Digest out{};
  unsigned int len = 0;
  const bool refused = fed_ && test_hooks::refuse_call(test_hooks::DigestCall::Finish);
  const bool done =
      !failed_ && !refused && EVP_DigestFinal_ex(ctx_, out.data(), &len) == 1 && len == out.size();
  failed_ = !start();
  if (!done) return err(digest_failure());
  return out;
}

Result<Digest, platform::OsError> digest_of(std::string_view bytes) {
  Hasher h;
  h.update(bytes);
  return h.finish();
}

std::string to_hex(const Digest& digest) { return encoding::to_hex(digest.data(), digest.size()); }

Result<std::string, platform::OsError> hex_of(std::string_view bytes) {
  auto digest = digest_of(bytes);
  if (!digest) return err(std::move(digest).error());
  return to_hex(*digest);
}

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
  auto digest = h.finish();
  if (!digest) return err(std::move(digest).error());
  return StreamDigest{*digest, total};
}

}  // namespace qelvo::sha256
