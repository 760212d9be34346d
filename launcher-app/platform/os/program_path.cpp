/*
 * Tries "<folder>/<name>" for the absolute folders in order and returns the first that
 * is_runnable_file accepts; a path_value that is given is used even when empty, without falling
 * back to the environment.
 */
#include "platform/os/program_path.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace qelvo::platform {
namespace {

// The regular-file test is needed because a folder can pass X_OK too; stat follows links, so a
// link to a program counts.
bool is_runnable_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::optional<std::string> find_program_on_path(std::string_view name,
                                                const std::optional<std::string>& path_value) {
  if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
  std::string value;
  if (path_value) {
    value = *path_value;
  } else if (const char* env = std::getenv("PATH")) {
    value = env;
  } else {
    value = "/usr/local/bin:/usr/bin:/bin";
  }
  std::string_view rest = value;
  // At most as many folders as the value has characters, and one more.
  for (std::size_t guard = 0; guard <= value.size(); ++guard) {
    const std::size_t colon = rest.find(':');
    const std::string_view folder = rest.substr(0, colon);
    if (!folder.empty() && folder.front() == '/') {
      std::string candidate(folder);
      if (candidate.back() != '/') candidate += '/';
      candidate += name;
      if (is_runnable_file(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) break;
    // After "/a:" the rest is empty; one more round skips it and ends.
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

}  // namespace qelvo::platform
