// A test's scratch folder: a new private folder below the temporary folder, named by mkdtemp, so
// no other run on the machine shares it (the suites run in PID namespaces of their own, so two runs
// often have the same pid).
#pragma once

#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>

namespace qelvo::testing {

// "<temporary folder>/<prefix>-XXXXXX", made (mode 0700) and empty. Keep `prefix` short where a
// socket lies below the folder (the keyring's control socket): a socket path holds 107 bytes.
inline std::filesystem::path make_scratch_folder(const std::string& prefix) {
  std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
  }
  return pattern;
}

}  // namespace qelvo::testing
