#include "platform/base/secret.hpp"

#include <openssl/crypto.h>

#include <algorithm>

namespace qelvo {

void secure_zero(void* p, std::size_t size) noexcept {
  if (p != nullptr && size != 0) OPENSSL_cleanse(p, size);
}

void wipe_string(std::string& s) noexcept {
  // Used bytes, then the length, then the whole reserved capacity.
  secure_zero(s.data(), s.size());
  s.clear();
  secure_zero(s.data(), s.capacity());
}

SecretString::SecretString(std::string_view text) {
  reserve_wiping(text.size());
  buf_.assign(text.data(), text.size());
}

SecretString SecretString::adopt(std::string&& text) {
  SecretString s;
  s.buf_.swap(text);  // no copy: the bytes move with the buffer
  wipe_string(text);
  return s;
}

SecretString::SecretString(SecretString&& other) noexcept {
  buf_.swap(other.buf_);
  wipe_string(other.buf_);  // a short string's bytes may have been copied, not moved
}

SecretString& SecretString::operator=(SecretString&& other) noexcept {
  if (this != &other) {
    wipe_string(buf_);
    std::string().swap(buf_);
    buf_.swap(other.buf_);
    wipe_string(other.buf_);
  }
  return *this;
}

SecretString::~SecretString() { wipe_string(buf_); }

void SecretString::reserve_wiping(std::size_t capacity) {
  if (capacity <= buf_.capacity()) return;
  std::string bigger;
  bigger.reserve(std::max(capacity, buf_.capacity() * 2));
  bigger.assign(buf_);
  wipe_string(buf_);
  buf_.swap(bigger);
}

void SecretString::append(std::string_view more) {
  reserve_wiping(buf_.size() + more.size());
  buf_.append(more.data(), more.size());
}

bool SecretString::operator==(const SecretString& o) const {
  return buf_.size() == o.buf_.size() &&
         CRYPTO_memcmp(buf_.data(), o.buf_.data(), buf_.size()) == 0;
}

}  // namespace qelvo
