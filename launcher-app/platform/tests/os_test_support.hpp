// Test support shared by the platform, launcher-core and updater tests: a private temporary folder
// (its real path, so no link lies on the way), a working directory for a scope, and small file
// helpers.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>

namespace qelvo::testing {

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qelvo-test-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    char* real = ::realpath(pattern.c_str(), nullptr);
    path_ = real ? real : pattern;
    ::free(real);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

// Makes `folder` the process's working directory for the helper's life, then goes back to the
// one before. The working directory belongs to the whole process: a test uses it only while no
// other thread of its own resolves relative paths.
class WorkingDirectory {
 public:
  explicit WorkingDirectory(const std::string& folder) {
    char* previous = ::getcwd(nullptr, 0);
    if (!previous) throw std::runtime_error("getcwd failed");
    previous_ = previous;
    ::free(previous);
    if (::chdir(folder.c_str()) != 0) throw std::runtime_error("cannot enter " + folder);
  }
  ~WorkingDirectory() {
    if (::chdir(previous_.c_str()) != 0) std::abort();  // every later test would run elsewhere
  }
  WorkingDirectory(const WorkingDirectory&) = delete;
  WorkingDirectory& operator=(const WorkingDirectory&) = delete;

 private:
  std::string previous_;
};

inline void write_file(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out) throw std::runtime_error("cannot write " + path);
}

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline bool exists_no_follow(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// A path below `base` that is exactly `length` bytes long (at least base's and 2 more): `base`
// and folder names of "p", none longer than 200 bytes. Makes nothing.
inline std::string path_of_length(const std::string& base, std::size_t length) {
  if (length < base.size() + 2) throw std::runtime_error("no path of that length below " + base);
  std::string path = base;
  while (path.size() < length) {
    std::size_t name = std::min<std::size_t>(length - path.size() - 1, 200);
    // Never leave room for a "/" alone.
    if (length - path.size() - 1 - name == 1) --name;
    path += "/" + std::string(name, 'p');
  }
  return path;
}

}  // namespace qelvo::testing
