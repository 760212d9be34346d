#include "platform/os/known_folders.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <vector>

#include "platform/os/fd.hpp"

namespace qelvo::platform {
namespace {

std::optional<std::string> absolute_env(const char* name) {
  const char* v = std::getenv(name);
  if (v && v[0] == '/') return std::string(v);
  return std::nullopt;
}

// The small user-dirs file: at most 64 KiB.
std::optional<std::string> read_small_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  UniqueFd f(fd);
  std::string text(65536, '\0');
  auto n = read_full(f.get(), text.data(), text.size());
  if (!n) return std::nullopt;
  text.resize(*n);
  return text;
}

// XDG_DOCUMENTS_DIR="$HOME/Documents" or XDG_DOCUMENTS_DIR="/abs/path".
std::optional<std::string> documents_from_user_dirs(const std::string& text,
                                                    const std::string& home) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    std::size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line[start] == '#') continue;
    line = line.substr(start);
    const std::string key = "XDG_DOCUMENTS_DIR=";
    if (line.rfind(key, 0) != 0) continue;
    std::string value = line.substr(key.size());
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t' || value.back() == '\r'))
      value.pop_back();
    if (value.size() < 2 || value.front() != '"' || value.back() != '"') continue;
    value = value.substr(1, value.size() - 2);
    std::string out;
    if (value.rfind("$HOME", 0) == 0) {
      out = home + value.substr(5);
    } else if (!value.empty() && value.front() == '/') {
      out = value;
    } else {
      continue;
    }
    while (out.size() > 1 && out.back() == '/') out.pop_back();
    // A folder equal to home means "not set" for this key.
    if (out == home) return std::nullopt;
    return out;
  }
  return std::nullopt;
}

}  // namespace

Result<std::string, OsError> home_dir() {
  if (auto h = absolute_env("HOME")) return *h;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd pw;
  struct passwd* found = nullptr;
  int rc = ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found);
  if (rc != 0) return err(OsError::of(rc));
  if (!found || !pw.pw_dir || pw.pw_dir[0] != '/') {
    return err(OsError::custom("the home folder of the current user is unknown", ENOENT));
  }
  return std::string(pw.pw_dir);
}

Result<std::string, OsError> local_app_data_dir() {
  if (auto d = absolute_env("XDG_DATA_HOME")) return *d;
  auto home = home_dir();
  if (!home) return err(home.error());
  return *home + "/.local/share";
}

Result<std::string, OsError> documents_dir() {
  auto home = home_dir();
  if (!home) return err(home.error());
  std::string config = absolute_env("XDG_CONFIG_HOME").value_or(*home + "/.config");
  if (auto text = read_small_file(config + "/user-dirs.dirs")) {
    if (auto docs = documents_from_user_dirs(*text, *home)) return *docs;
  }
  return *home + "/Documents";
}

Result<std::string, OsError> current_executable() {
  std::vector<char> buf(4096);
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return err(OsError::last());
    if (static_cast<std::size_t>(n) < buf.size()) return std::string(buf.data(), n);
    if (buf.size() >= (1u << 16)) return err(OsError::of(ENAMETOOLONG));
    buf.resize(buf.size() * 2);
  }
}

}  // namespace qelvo::platform
