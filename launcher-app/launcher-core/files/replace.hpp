// The writing half of the safe-file layer: folder chains made without passing through links,
// crash-safe replacement (a crash leaves the old or the new content, never a torn file), removal
// of regular files only, and publishing where no file exists yet.
#pragma once

#include <string>
#include <string_view>

#include "launcher-core/files/content_file_error.hpp"
#include "platform/base/result.hpp"

namespace qelvo::files {

// Makes every missing folder of the absolute path `dir`. A path that is not absolute or holds "."
// or "..": UnsafePath (the given path). An existing component that is not a plain folder (a file, a
// link, a FIFO...): UnsafePath naming it. A folder that cannot be made: Io.
Status<ContentFileError> ensure_directory_chain(const std::string& dir);

// Replaces the file at `path` with `bytes`: the folder chain is made, a directory or link at the
// target is UnsafePath, the temporaries of the target that ended writers left behind are removed
// (best effort, by the rule of leftover_temporaries.hpp), the bytes go to the temporary sibling "."
// + name + ".qelvo-new-" + PID + "-" + N (N from a per-process counter starting at 0), are synced,
// renamed over the target and the folder is synced. The target itself is never opened for writing.
// On failure the sibling is gone (unless its removal is refused).
Status<ContentFileError> write_file_atomically(const std::string& path, std::string_view bytes);

// Deletes the regular file at `path`; nothing there is fine. A folder, link or other object:
// UnsafePath (nothing removed).
Status<ContentFileError> remove_regular_file_if_present(const std::string& path);

// Writes `bytes` to a new file at `path` only if nothing is there: like write_file_atomically, but
// the final rename never replaces; a taken name is RefusesToReplace (path) and the sibling is
// removed. The caller holds a lock that every launcher writer of `path` holds: on a file system
// without a non-replacing rename and without hard links, the name is looked at and then renamed to
// (platform::rename_no_replace).
Status<ContentFileError> write_new_file_atomically(const std::string& path, std::string_view bytes);

// Moves the already written file `from` to `to`, only if nothing is at `to` (rename without
// replacement, then the folder is synced). Both must be absolute; `from` must be a regular file
// (else UnsafePath). A taken name: RefusesToReplace (to), `from` left in place. The caller holds a
// lock that every launcher writer of `to` holds, as for write_new_file_atomically.
Status<ContentFileError> publish_without_replace(const std::string& from, const std::string& to);

// The next temporary sibling name for `name` ("." + name + ".qelvo-new-" + PID + "-" + N); takes a
// value from the process-wide counter.
std::string next_temporary_name(std::string_view name);

}  // namespace qelvo::files
