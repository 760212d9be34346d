// Buffers for secrets (password, tokens, play ticket). Before their memory is released they are
// overwritten in a fixed order: the used bytes with zeros, then the length set to 0, then the whole
// reserved capacity with zeros. Copies are explicit; moves leave the source empty.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qelvo {

// Overwrites `size` bytes at `p` with zeros in a way the optimiser may not remove.
void secure_zero(void* p, std::size_t size) noexcept;

// Wipes a std::string in the secret order (used bytes, length 0, whole capacity).
void wipe_string(std::string& s) noexcept;

class SecretString {
 public:
  SecretString() = default;
  explicit SecretString(std::string_view text);
  // Takes ownership of `text`; the caller's string is left empty.
  static SecretString adopt(std::string&& text);
  SecretString(SecretString&& other) noexcept;
  SecretString& operator=(SecretString&& other) noexcept;
  SecretString(const SecretString&) = delete;
  SecretString& operator=(const SecretString&) = delete;
  ~SecretString();

  SecretString clone() const { return SecretString(view()); }
  std::string_view view() const { return std::string_view(buf_); }
  const char* data() const { return buf_.data(); }
  std::size_t size() const { return buf_.size(); }
  bool empty() const { return buf_.empty(); }
  void append(std::string_view more);
  void clear() noexcept { wipe_string(buf_); }
  bool operator==(const SecretString& o) const;

 private:
  // Capacity is reserved ahead so that appends never leave an unwiped old buffer behind.
  void reserve_wiping(std::size_t capacity);
  std::string buf_;
};

}  // namespace qelvo
