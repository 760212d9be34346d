// UTF-8 as the launcher reads and writes it: decoding one character with the exact well-formedness
// rules (no overlong forms, no surrogates, nothing above U+10FFFF), encoding a code point, and the
// two ways a text with ill-formed bytes is shown as valid UTF-8.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qelvo::utf8 {

inline constexpr char32_t kReplacement = 0xFFFD;
inline constexpr std::string_view kReplacementBytes = "\xEF\xBF\xBD";

// One character read at text[at] (at < text.size()).
struct Decoded {
  char32_t code_point = kReplacement;  // U+FFFD when not valid
  // Valid: the character's byte count. Not valid: the bytes that begin a well-formed sequence but
  // stop short of one (the maximal subpart, at least 1).
  std::size_t length = 1;
  bool valid = false;
};
Decoded decode(std::string_view text, std::size_t at);

// Reads the character at `at` and moves past it; a byte that does not begin a well-formed sequence
// reads as U+FFFD and is passed alone.
char32_t next(std::string_view text, std::size_t& at);

bool is_valid(std::string_view text);

// The Unicode White_Space set: U+0009 to U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000 to U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000.
bool is_white_space(char32_t code_point);
// Whether any character of the text is white space (ill-formed bytes are not).
bool has_white_space(std::string_view text);
// The text without white space at either end (ill-formed bytes are kept).
std::string_view trim_white_space(std::string_view text);

// Appends the UTF-8 form of a code point (at most U+10FFFF).
void append(std::string& out, char32_t code_point);

// How ill-formed bytes are replaced by U+FFFD.
enum class Substitute {
  EachByte,     // one U+FFFD for every byte that is not part of a character
  EachSubpart,  // one U+FFFD for every maximal subpart (the common "lossy" conversion)
};
// The text with valid characters unchanged and ill-formed bytes replaced.
std::string to_valid(std::string_view text, Substitute how);

}  // namespace qelvo::utf8
