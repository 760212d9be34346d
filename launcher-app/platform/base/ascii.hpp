// ASCII letter-case helpers for protocol texts and file names.
#pragma once

#include <algorithm>
#include <string_view>

namespace qelvo::ascii {

inline char to_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Equal but for the case of the ASCII letters (header names, content codings, file names).
inline bool iequal(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](char x, char y) { return to_lower(x) == to_lower(y); });
}

}  // namespace qelvo::ascii
