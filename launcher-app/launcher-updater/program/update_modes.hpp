// The updater program's two modes and its entry.
#pragma once

#include <string>
#include <vector>

#include "launcher-updater/lib/errors.hpp"
#include "launcher-updater/program/command_line.hpp"
#include "platform/base/result.hpp"

namespace qelvo::updater {

inline constexpr std::string_view kUpdatePrefix = "Qelvo launcher updater: ";
inline constexpr std::string_view kRecoveryPrefix = "Qelvo launcher updater recovery: ";
inline constexpr std::string_view kAcknowledgementPrefix =
    "Qelvo launcher update acknowledgement: ";

// Runs one mode on the arguments after the program name; answers the exit code (0, 1 or 2).
int updater_main(const std::vector<std::string>& args);

// Update mode after its command line was accepted (steps up to the acknowledgement).
Status<UpdaterError> run_update(const UpdaterArgs& args);
// Recover mode after its command line was accepted.
Status<UpdaterError> run_recovery(const UpdaterArgs& args);

// Whether the canonical --launcher path names the launcher file of the canonical install directory
// (under another letter case too where the folder resolves names ignoring it).
Status<UpdaterError> check_launcher_path(const std::string& install_dir,
                                         const std::string& launcher);

}  // namespace qelvo::updater
