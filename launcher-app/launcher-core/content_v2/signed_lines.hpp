// The strict line splitters shared by the trust key text and the signature envelope.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

namespace qelvo::content_v2 {

// Splits at LF; the pieces exclude the LF, and a final LF does not start another piece (so an
// empty text has none).
std::vector<std::string_view> split_at_lf(std::string_view text);

// The lines of `text` (without their LF) when the text is non-empty, has no CR and no NUL, ends
// with exactly one LF, and has exactly `count` lines; none otherwise. Interior empty lines are
// kept.
std::optional<std::vector<std::string_view>> split_signed_lines(std::string_view text,
                                                                std::size_t count);

// The lines of a Minisign text (a public key, a signature) split as above, when the text is ASCII,
// its first line starts with "untrusted comment: " and its second (the base64 line) is not empty.
std::optional<std::vector<std::string_view>> split_minisign_lines(std::string_view text,
                                                                  std::size_t count);

}  // namespace qelvo::content_v2
