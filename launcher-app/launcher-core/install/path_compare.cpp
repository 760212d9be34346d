#include "launcher-core/install/path_compare.hpp"

#include "platform/base/ascii.hpp"
#include "platform/os/nofollow.hpp"

namespace qelvo::install {
namespace {

bool names_equal(std::string_view a, std::string_view b, bool fold_case) {
  return fold_case ? ascii::iequal(a, b) : a == b;
}

}  // namespace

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
    if (!ascii::iequal(x[i], y[i])) return false;
  }
  return true;
}

}  // namespace qelvo::install
