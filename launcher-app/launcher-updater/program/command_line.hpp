// The updater's command line, as the system hands it over already split into arguments: the flag
// pairs of update mode and the argument list of recover mode.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "launcher-updater/lib/errors.hpp"
#include "platform/base/result.hpp"

namespace qelvo::updater {

struct UpdaterArgs {
  std::string archive;
  std::string sha256;
  std::string install_dir;
  std::string launcher;
  std::string error_file;
  std::uint32_t parent_pid = 0;
};

// The arguments after the program name, in pairs "--flag value".
Result<UpdaterArgs, UpdaterError> parse_updater_args(const std::vector<std::string>& args);

// The arguments after "--recover": refuses "--archive" and "--sha256" in flag positions, then
// parses the rest with the placeholders "unused" for the two.
Result<UpdaterArgs, UpdaterError> parse_recover_args(const std::vector<std::string>& args);

}  // namespace qelvo::updater
