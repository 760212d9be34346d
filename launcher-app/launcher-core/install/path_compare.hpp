// Lexical path comparison of the install checks: absolute clean paths split into their names and
// compared name by name, with letters A-Z matched regardless of case where the rule says so.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qelvo::install {

// Whether `path` lies at or under `base`: every name of `base` equals the name of `path` at the same
// position (case-folded when `fold_case`). Both absolute.
bool lies_at_or_under(const std::string& path, const std::string& base, bool fold_case);

// True when the two absolute paths have the same names one by one (exact bytes), so repeated or
// trailing separators do not matter.
bool paths_equal_by_components(const std::string& a, const std::string& b);

// Equal names one by one, case-folded.
bool paths_equal_fold(const std::string& a, const std::string& b);

}  // namespace qelvo::install
