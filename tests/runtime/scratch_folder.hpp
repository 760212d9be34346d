// A test's scratch folder: a new private folder below the temporary folder, named by mkdtemp, so
// no other run on the machine shares it (the suites run in PID namespaces of their own, so two runs
// often have the same pid).
#pragma once

#include <stdlib.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>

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

// Removes a scratch folder and everything below it. A keyring daemon whose bus has gone, or the
// helper processes of a launcher ended by its id, may still be tidying files below it for a moment:
// a removal that meets a file vanishing under it is tried again for up to a minute. Throws when the
// folder still stays.
inline void remove_scratch_folder(const std::filesystem::path& folder) {
  std::error_code removal;
  for (int attempt = 0; attempt < 600; ++attempt) {
    std::filesystem::remove_all(folder, removal);
    if (!removal) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  throw std::filesystem::filesystem_error("the scratch folder stays", folder, removal);
}

}  // namespace qelvo::testing
