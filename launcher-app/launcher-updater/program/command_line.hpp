// The updater's command line: splitting a raw command line by the Windows argument conventions,
// parsing the flag pairs of update mode, and the argument list of recover mode.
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

// Splits a raw command line by the Windows argument conventions (program name first); an empty
// line gives only `own_path`. The Linux build receives its arguments already split by the system.
std::vector<std::string> split_windows_command_line(std::string_view line,
                                                    std::string_view own_path = {});

// The arguments after the program name, in pairs "--flag value".
Result<UpdaterArgs, UpdaterError> parse_updater_args(const std::vector<std::string>& args);

// The arguments after "--recover": refuses "--archive" and "--sha256" in flag positions, then
// parses the rest with the placeholders "unused" for the two.
Result<UpdaterArgs, UpdaterError> parse_recover_args(const std::vector<std::string>& args);

}  // namespace qelvo::updater
