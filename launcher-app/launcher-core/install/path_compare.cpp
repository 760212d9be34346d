#include "launcher-core/install/path_compare.hpp"

#include "platform/os/nofollow.hpp"

namespace qelvo::install {
namespace {

char fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool names_equal(std::string_view a, std::string_view b, bool fold_case) {
  return fold_case ? component_equal_fold(a, b) : a == b;
}

}  // namespace

bool component_equal_fold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

bool lies_at_or_under(const std::string& path, const std::string& base, bool fold_case) {
  const auto p = platform::path_names(path);
  const auto b = platform::path_names(base);
  if (b.size() > p.size()) return false;
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (!names_equal(p[i], b[i], fold_case)) return false;
  }
  return true;
}

bool paths_equal_by_components(const std::string& a, const std::string& b) {
  return platform::path_names(a) == platform::path_names(b);
}

bool paths_equal_fold(const std::string& a, const std::string& b) {
  const auto x = platform::path_names(a);
  const auto y = platform::path_names(b);
  if (x.size() != y.size()) return false;
  for (std::size_t i = 0; i < x.size(); ++i) {
    if (!component_equal_fold(x[i], y[i])) return false;
  }
  return true;
}

}  // namespace qelvo::install
