#include "launcher-core/launch/client_paths.hpp"

#include <vector>

namespace qelvo::launch {
namespace {

// The root marker ("/" for an absolute path) followed by the names; "." is dropped except as the
// first component of a relative path.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  if (!path.empty() && path.front() == '/') out.emplace_back("/");
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view name = path.substr(i, j - i);
    if (!name.empty() && (name != "." || (out.empty() && i == 0))) out.push_back(name);
    i = j + 1;
  }
  return out;
}

}  // namespace

bool same_path_components(std::string_view a, std::string_view b) {
  return components(a) == components(b);
}

bool path_starts_with_components(std::string_view path, std::string_view root) {
  auto p = components(path);
  auto r = components(root);
  if (r.size() > p.size()) return false;
  for (std::size_t i = 0; i < r.size(); ++i) {
    if (p[i] != r[i]) return false;
  }
  return true;
}

bool compare_selected_client(const std::optional<std::string>& current, std::string_view used) {
  return !current || !same_path_components(*current, used);
}

}  // namespace qelvo::launch
