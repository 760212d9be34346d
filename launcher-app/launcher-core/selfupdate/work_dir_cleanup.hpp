// Tidying the update working folder at start-up: updater copies, downloaded archives, the error
// report and archive copies that an ended updater left (launcher-updater/lib/archive_copy_name.hpp)
// are deleted (only regular files with exactly those names, directly in the folder); every other
// entry stays. Runs while the launcher holds the update lock, which every updater holds while it
// copies an archive, so no such copy is being made meanwhile.
#pragma once

#include <string>
#include <string_view>

#include "launcher-updater/lib/errors.hpp"
#include "launcher-updater/lib/file_ops.hpp"
#include "platform/base/result.hpp"

namespace qelvo::selfupdate {

// "qelvo-launcher-updater-" + a rest that, after dropping one trailing ".exe" and then one leading
// "recovery-", is non-empty and only digits and "-".
bool is_updater_copy_name(std::string_view name);
// Digits, "-", then one of the two archive names, optionally followed by ".part".
bool is_downloaded_archive_name(std::string_view name);

// A missing folder is success. A folder that cannot be listed, a matching name that is not a
// regular file ("expected a regular update file") or a deletion that fails after the
// sharing-retry rule is the state-access error, and the clean-up stops there.
Status<updater::UpdaterError> clean_launcher_update_directory(
    const std::string& work_dir, const updater::RetryPolicy& retry = {});

}  // namespace qelvo::selfupdate
