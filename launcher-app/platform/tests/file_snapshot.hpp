// Test support for checking that a step left files as they were: the status of an object (never
// followed through a link), whether two such statuses are of the same untouched object, and the
// names in a folder.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <stdexcept>
#include <string>

namespace qelvo::testing {

inline struct stat stat_of(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) throw std::runtime_error("lstat failed on " + path);
  return st;
}

// Same object, same size, links and times: nothing wrote to it, renamed over it or linked it.
inline bool same_object_untouched(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_nlink == b.st_nlink &&
         a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
         a.st_mtim.tv_nsec == b.st_mtim.tv_nsec && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
         a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

inline std::set<std::string> names_in(const std::string& folder) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

}  // namespace qelvo::testing
