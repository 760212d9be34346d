// Small checks on the texts the service answers: lengths in Unicode scalar values or UTF-16 code
// units, lower-case hexadecimal tokens, and RFC 3339 times.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/secret.hpp"

namespace qelvo::api {

// The number of Unicode scalar values of UTF-8 text; none when it is not valid UTF-8.
std::optional<std::size_t> count_scalar_values(std::string_view text);
// The number of UTF-16 code units the text needs (two for a character outside the BMP).
std::optional<std::size_t> count_utf16_units(std::string_view text);
// Exactly 64 characters, each of 0-9 and a-f.
bool is_lower_hex64(std::string_view text);

// Visible ASCII (0x20 to 0x7E) or tab: a header value that reads as text.
bool is_visible_ascii(std::string_view text);
// A Content-Length value read as a length: visible ASCII that is an unsigned decimal of at most
// 32 bits, one leading "+" allowed. Anything else (empty, a lone sign, another character, a larger
// number) reads as none.
std::optional<std::uint32_t> read_length_value(std::string_view text);

// Accepts an expiry that is an RFC 3339 date and time (platform/base/rfc3339.hpp) strictly later
// than `now` minus 30 s, compared as instants over the whole range of the format.
bool parse_token_expiry(std::string_view text, std::chrono::system_clock::time_point now =
                                                   std::chrono::system_clock::now());

// Appends `text` as a JSON string (quotes included): '"', '\\' and control characters escaped,
// everything else (UTF-8 included) as it is. Written straight into the wiping buffer, so a secret
// is never copied into memory that is released unwiped.
void append_json_string(SecretString& out, std::string_view text);

}  // namespace qelvo::api
