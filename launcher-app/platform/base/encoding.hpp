// Hex and strict base64 helpers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qelvo::encoding {

// Lower-case hexadecimal.
std::string to_hex(const void* data, std::size_t size);
inline std::string to_hex(std::string_view bytes) { return to_hex(bytes.data(), bytes.size()); }
// Accepts hex of either case; none for an odd length or a non-hex character.
std::optional<std::vector<std::uint8_t>> from_hex(std::string_view hex);
// Exactly 64 characters of 0-9 and a-f.
bool is_lower_sha256_hex(std::string_view text);

// Standard alphabet with padding.
std::string to_base64(const void* data, std::size_t size);
// Strict: standard alphabet, canonical padding, no white space, unused bits zero.
std::optional<std::vector<std::uint8_t>> from_base64_strict(std::string_view text);

}  // namespace qelvo::encoding
