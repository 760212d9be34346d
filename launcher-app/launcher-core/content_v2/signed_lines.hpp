// The strict line splitter shared by the trust key text and the signature envelope.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

namespace qelvo::content_v2 {

// The lines of `text` (without their LF) when the text is non-empty, has no CR and no NUL, ends
// with exactly one LF, and has exactly `count` lines; none otherwise. Interior empty lines are
// kept.
std::optional<std::vector<std::string_view>> split_signed_lines(std::string_view text,
                                                                std::size_t count);

}  // namespace qelvo::content_v2
