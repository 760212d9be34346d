// Temporaries of interrupted writes. A crash-safe write goes through a temporary sibling whose name
// carries its writer's process id: the replacement of replace.hpp writes "." + name + ".qelvo-new-"
// + PID + "-" + N beside the file, the signed-envelope cache ".new-" + PID + "-" + N. A writer
// killed before its rename leaves that sibling behind; the rules here remove such leftovers.
//
// Whether a temporary is left over: its name has the exact form prefix + decimal digits + "-" +
// decimal digits, it is a regular file (never a link, folder or other object, and never reached
// through a link), its writer process no longer exists and it was last modified
// kLeftoverMinimumAge or more ago: one whose process id is in use (this process included) or that
// changed recently may be being written right now and stays. The age covers writers this process
// cannot see: a process id is looked up in this process's PID namespace only, and a live writer in
// another one (a sandboxed copy sharing the folder) has touched its temporary within the last
// moments of its write.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "launcher-core/files/content_file_error.hpp"
#include "platform/base/result.hpp"

namespace qelvo::files {

inline constexpr std::chrono::seconds kLeftoverMinimumAge{60};

// The prefix of the replacement's temporaries of a target named `name`: "." + name + ".qelvo-new-".
std::string replacement_temporary_prefix(std::string_view name);

// For an entry named exactly `prefix` + decimal digits + "-" + decimal digits: the writer's process
// id as written (values beyond the range of process ids are capped, so they name no process); none
// for every other entry name.
std::optional<long long> temporary_writer_pid(std::string_view prefix, std::string_view entry);

// Removes, directly in the folder `dir_fd` (an open descriptor, O_PATH included), the regular files
// that are temporaries of `prefix` left over. Entries are never followed: a folder,
// link or other object of such a name stays, as does every other name; an entry that vanishes
// meanwhile is fine. The folder is synced after a removal. Every entry is tried; the first failure
// (a folder that cannot be listed, an entry that cannot be examined or removed) is Io.
Status<ContentFileError> remove_leftover_temporaries(int dir_fd, std::string_view prefix);

// The clean-up of a write: remove_leftover_temporaries, best effort (a
// failure leaves the entries where they are and is not reported).
void clear_ended_temporaries(int dir_fd, std::string_view prefix);

// The clean-up for a temporary under a fixed name, whose writer cannot be told: removes the regular
// file `entry` in `dir_fd` when it was last modified at least kLeftoverMinimumAge ago. Best effort;
// anything else under the name stays.
void clear_stale_temporary(int dir_fd, const std::string& entry);

// After a failed write: removes the temporary `entry` that the write made in `dir_fd`, when a
// regular file is still there. Best effort.
void discard_failed_temporary(int dir_fd, const std::string& entry);

}  // namespace qelvo::files
