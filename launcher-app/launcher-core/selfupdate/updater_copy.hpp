// Per-run copies of the updater program in the update working folder. The launcher never runs the
// installed updater itself (the update replaces that file): it runs a copy, which keeps the
// source's permission bits (so it stays executable), is forced to disk and closed before anyone
// runs it, and is then read again and compared with the fingerprint taken while copying.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "launcher-updater/lib/journal.hpp"
#include "platform/base/result.hpp"
#include "platform/os/error.hpp"

namespace qelvo::selfupdate {

// "qelvo-launcher-updater-<sequence>-<pid>.exe": the copy an install starts.
std::string per_run_updater_name(std::uint64_t sequence, std::uint32_t pid);
// "qelvo-launcher-updater-recovery-<pid>.exe": the copy the start-up recovery starts.
std::string recovery_updater_name(std::uint32_t pid);

enum class UpdaterCopyFailure { System, Changed };

struct UpdaterCopyError {
  UpdaterCopyFailure failure = UpdaterCopyFailure::System;
  platform::OsError error;  // System: the operating system's error
  std::string text() const;
};

// Copies the regular file `source` (links followed) to `work_dir`/`name`, replacing a file of that
// name. When `expected` is given the source must match it too. Answers the copy's path.
Result<std::string, UpdaterCopyError> copy_updater_program(
    const std::string& source, const std::string& work_dir, const std::string& name,
    const std::optional<updater::Fingerprint>& expected = std::nullopt);

}  // namespace qelvo::selfupdate
