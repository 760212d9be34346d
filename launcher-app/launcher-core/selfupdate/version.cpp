#include "launcher-core/selfupdate/version.hpp"

#include <array>

namespace qelvo::selfupdate {
namespace {

bool is_version_part(std::string_view part) {
  if (part.empty()) return false;
  for (char c : part) {
    if (c < '0' || c > '9') return false;
  }
  return part.size() == 1 || part.front() != '0';
}

// Negative, zero or positive as `a` is smaller than, equal to or larger than `b`.
int compare_parts(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a.compare(b);
}

}  // namespace

UpdateResult<LauncherVersion> parse_launcher_version(std::string_view text) {
  if (text.size() < 5 || text.size() > 64) return update_error(LauncherUpdateErrorKind::Version);
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80)
      return update_error(LauncherUpdateErrorKind::Version);
  }
  std::array<std::string_view, 3> parts;
  std::size_t count = 0;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = text.find('.', start);
    const std::string_view part =
        text.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (count == parts.size() || !is_version_part(part)) {
      return update_error(LauncherUpdateErrorKind::Version);
    }
    parts[count++] = part;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (count != parts.size()) return update_error(LauncherUpdateErrorKind::Version);
  return LauncherVersion{std::string(parts[0]), std::string(parts[1]), std::string(parts[2])};
}

UpdateResult<bool> compare_launcher_versions(std::string_view first, std::string_view second) {
  auto a = parse_launcher_version(first);
  if (!a) return err(std::move(a).error());
  auto b = parse_launcher_version(second);
  if (!b) return err(std::move(b).error());
  for (auto part : {&LauncherVersion::major, &LauncherVersion::minor, &LauncherVersion::patch}) {
    const int order = compare_parts((*a).*part, (*b).*part);
    if (order != 0) return order > 0;
  }
  return false;
}

}  // namespace qelvo::selfupdate
