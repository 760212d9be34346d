// Client folders compared as paths, component by component: repeated and trailing separators and
// "." components do not matter; nothing is looked up on disk.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qelvo::launch {

// True when both paths have the same components (root included).
bool same_path_components(std::string_view a, std::string_view b);

// True when `b` is `a` or lies below it (by components).
bool path_starts_with_components(std::string_view path, std::string_view root);

// True when the current selection is absent or differs from the folder that Play used: the
// selection changed under Play.
bool compare_selected_client(const std::optional<std::string>& current, std::string_view used);

}  // namespace qelvo::launch
