// Finding a program by name the way a shell does it for a command word: the folders of PATH, in
// order. Only absolute entries are searched (an empty or relative entry would name whatever the
// working folder happens to be).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qelvo::platform {

// The first "<folder>/<name>" of `path_value` (colon-separated folders) that is a regular file
// this process may run; none when no folder holds one. A `name` that is empty or holds a slash
// is never searched. Without `path_value`, the environment's PATH, or the system's default path
// when the environment has none.
std::optional<std::string> find_program_on_path(
    std::string_view name, const std::optional<std::string>& path_value = std::nullopt);

}  // namespace qelvo::platform
