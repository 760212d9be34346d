// Temporaries that a crash-safe replacement leaves behind when its process is killed before the
// rename: write_file_atomically writes "." + name + ".qelvo-new-" + PID + "-" + N beside the file
// (see replace.hpp), and nothing else removes such a sibling once its writer is gone.
#pragma once

#include <optional>
#include <string_view>

#include "launcher-core/files/content_file_error.hpp"
#include "platform/base/result.hpp"

namespace qelvo::files {

// For an entry named exactly "." + `name` + ".qelvo-new-" + decimal digits + "-" + decimal digits:
// the writer's process id as written (values beyond the range of process ids are capped, so they
// name no process); none for every other entry name.
std::optional<long long> temporary_writer_pid(std::string_view name, std::string_view entry);

enum class TemporaryWriters {
  // Every temporary of the name is left over: the caller holds the lock that every writer of the
  // file holds.
  Any,
  // Only temporaries whose writer process no longer exists are left over; one whose process id is
  // still in use (this process included) may be being written right now and stays.
  EndedOnly,
};

// Removes, directly in the folder `dir_fd` (an open descriptor, O_PATH included), the regular files
// that are temporaries of `name` left over by `writers`. Entries are never followed: a folder, link
// or other object of such a name stays, as does every other name; an entry that vanishes meanwhile
// is fine. The folder is synced after a removal. A folder that cannot be listed or an entry that
// cannot be examined or removed is Io.
Status<ContentFileError> remove_leftover_temporaries(int dir_fd, std::string_view name,
                                                     TemporaryWriters writers);

}  // namespace qelvo::files
