// What the update mode does after a failure: settle the journal, leave the failure text in the
// error file for the launcher, and start the launcher again.
#pragma once

#include <string>
#include <string_view>

#include "launcher-updater/lib/errors.hpp"
#include "launcher-updater/lib/replacement.hpp"
#include "launcher-updater/program/command_line.hpp"
#include "platform/base/result.hpp"

namespace qelvo::updater {

// Creates or truncates `path` and writes `text` whole (the folder is not created). A link there is
// not followed, and anything but a regular file is refused without blocking.
Status<IoError> write_error_file(const std::string& path, std::string_view text);

// Waits for the launcher to end, resolves the install directory, takes its lock (kept in `lock`)
// and settles its journal: recovers from it when there is one; without one, fails with
// recovery-required when `journal_required`, else does nothing. Answers the install directory.
Result<std::string, UpdaterError> settle_journal(const UpdaterArgs& args, bool journal_required,
                                                 UpdateLock& lock);

// Waits for the launcher, takes the lock, settles any journal, writes the failure text and one
// line feed to the error file and starts the launcher.
Status<UpdaterError> fail_update_and_restart(const UpdaterArgs& args, std::string_view failure);

}  // namespace qelvo::updater
