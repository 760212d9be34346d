#include "launcher-core/launch/windows_loader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>

#include "platform/base/ascii.hpp"
#include "platform/os/fd.hpp"
#include "platform/os/nofollow.hpp"
#include "platform/os/program_path.hpp"

namespace qelvo::launch {
namespace {

using platform::OsError;

// The lines of `text`, without their line feeds.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    out.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

// A small file of /proc, whole; nothing when it cannot be read.
std::optional<std::string> read_small_file(const std::string& path) {
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return std::nullopt;
  std::string text(8192, '\0');
  auto n = platform::read_full(fd.get(), text.data(), text.size());
  if (!n) return std::nullopt;
  text.resize(*n);
  return text;
}

// Whether the program at `path` is Wine's loader by its name ("wine", "wine64", "wine-stable"...).
bool names_wine(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return path.substr(slash == std::string_view::npos ? 0 : slash + 1).starts_with("wine");
}

bool is_executable_file(const std::string& path) {
  struct stat st {};
  return !path.empty() && path.front() == '/' && ::stat(path.c_str(), &st) == 0 &&
         S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

BinfmtRule parse_binfmt_rule(std::string_view text) {
  BinfmtRule rule;
  std::string_view magic, mask;
  bool offset_zero = true;
  for (std::string_view line : lines_of(text)) {
    if (line == "enabled") {
      rule.enabled = true;
    } else if (line.starts_with("interpreter ")) {
      rule.interpreter = std::string(line.substr(12));
    } else if (line.starts_with("offset ")) {
      offset_zero = line.substr(7) == "0";
    } else if (line.starts_with("magic ")) {
      magic = line.substr(6);
    } else if (line.starts_with("mask ")) {
      mask = line.substr(5);
    } else if (line.starts_with("extension .")) {
      rule.windows = rule.windows || ascii::iequal(line.substr(11), "exe");
    }
  }
  // The first two bytes must be compared in full: "MZ" is 4d5a, and a mask (when given) must keep
  // every bit of them.
  if (offset_zero && ascii::iequal(magic.substr(0, 4), "4d5a") &&
      (mask.empty() || ascii::iequal(mask.substr(0, 4), "ffff"))) {
    rule.windows = true;
  }
  return rule;
}

Result<std::string, OsError> find_windows_loader(const LoaderSearch& search) {
  std::optional<std::string> missing_rule_loader;
  const auto status = read_small_file(search.binfmt_dir + "/status");
  if (status && status->starts_with("enabled")) {
    platform::UniqueFd dir(::open(search.binfmt_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    auto entries = dir ? platform::list_directory(dir.get())
                       : Result<std::vector<platform::DirEntry>, OsError>(err(OsError::last()));
    if (entries) {
      for (const auto& entry : *entries) {
        if (entry.name == "status" || entry.name == "register") continue;
        const auto text = read_small_file(search.binfmt_dir + "/" + entry.name);
        if (!text) continue;
        const BinfmtRule rule = parse_binfmt_rule(*text);
        // Another program registered for the same files (a .NET runtime's, a dispatcher between
        // several) may not run the game starter: only Wine's loader is taken.
        if (!rule.enabled || !rule.windows || !names_wine(rule.interpreter)) continue;
        if (is_executable_file(rule.interpreter)) return rule.interpreter;
        if (!missing_rule_loader) missing_rule_loader = rule.interpreter;
      }
    }
  }
  if (auto wine = platform::find_program_on_path("wine", search.path)) return std::move(*wine);
  if (missing_rule_loader) {
    return err(OsError::custom(std::string(kRuleLoaderMissing) + *missing_rule_loader +
                               std::string(kRuleLoaderMissingEnd)));
  }
  return err(OsError::custom(std::string(kNoWindowsLoader)));
}

}  // namespace qelvo::launch
