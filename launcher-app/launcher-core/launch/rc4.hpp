// RC4, the game's own cipher for the ticket hand-off. Standard RC4: the state starts as the
// identity permutation, the key schedule runs once over all 256 positions, and no keystream bytes
// are discarded. It protects nothing on its own; it exists because the game client expects it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace qelvo::launch {

class Rc4 {
 public:
  // `key`: 1 to 256 bytes.
  explicit Rc4(std::span<const std::uint8_t> key);
  Rc4(const Rc4&) = delete;
  Rc4& operator=(const Rc4&) = delete;
  // The 256-byte state and both indices are overwritten with zeros.
  ~Rc4();

  // XORs the next `data.size()` keystream bytes into `data` (enciphering and deciphering alike).
  void apply(std::span<std::uint8_t> data);

 private:
  std::array<std::uint8_t, 256> s_{};
  std::uint8_t i_ = 0;
  std::uint8_t j_ = 0;
};

}  // namespace qelvo::launch
