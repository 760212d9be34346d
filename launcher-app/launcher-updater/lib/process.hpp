// Waiting for the launcher process to end and starting programs without waiting for them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "launcher-updater/lib/errors.hpp"
#include "platform/base/result.hpp"

namespace qelvo::updater {

// Waits without a time-out until the process has ended; a process that no longer exists is not an
// error.
Status<IoError> wait_for_process_end(std::uint32_t pid);

// Starts `program` with `args` in `working_directory`; the standard descriptors and environment are
// this process's, no other descriptor is inherited; the child is not waited for.
Status<IoError> start_detached(const std::string& program, const std::vector<std::string>& args,
                               const std::string& working_directory);

}  // namespace qelvo::updater
