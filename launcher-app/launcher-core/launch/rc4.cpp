#include "launcher-core/launch/rc4.hpp"

#include <utility>

#include "platform/base/secret.hpp"

namespace qelvo::launch {

Rc4::Rc4(std::span<const std::uint8_t> key) {
  for (std::size_t k = 0; k < s_.size(); ++k) s_[k] = static_cast<std::uint8_t>(k);
  if (key.empty()) return;
  std::uint8_t j = 0;
  for (std::size_t k = 0; k < s_.size(); ++k) {
    j = static_cast<std::uint8_t>(j + s_[k] + key[k % key.size()]);
    std::swap(s_[k], s_[j]);
  }
}

Rc4::~Rc4() {
  secure_zero(s_.data(), s_.size());
  secure_zero(&i_, sizeof i_);
  secure_zero(&j_, sizeof j_);
}

void Rc4::apply(std::span<std::uint8_t> data) {
  for (std::uint8_t& byte : data) {
    i_ = static_cast<std::uint8_t>(i_ + 1);
    j_ = static_cast<std::uint8_t>(j_ + s_[i_]);
    std::swap(s_[i_], s_[j_]);
    byte ^= s_[static_cast<std::uint8_t>(s_[i_] + s_[j_])];
  }
}

}  // namespace qelvo::launch
