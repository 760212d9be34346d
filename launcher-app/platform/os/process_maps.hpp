// Which files a process has mapped, from /proc/PID/maps. A file is named there by its device and
// inode as the kernel's memory map shows them, which can differ from what stat() reports for the
// same file (a btrfs subvolume, an overlay); so a file is compared with a mapping of it made by
// this process, never with its stat() values.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "platform/base/result.hpp"
#include "platform/os/error.hpp"

namespace qelvo::platform {

// A mapped file as /proc/PID/maps names it: "MAJOR:MINOR" (hexadecimal, as written there) and the
// inode number.
struct MappedFileId {
  std::string device;
  std::uint64_t inode = 0;
  bool operator==(const MappedFileId&) const = default;
};

// How the memory map names the open file `fd`: its first page is mapped read-only for a moment and
// looked up in this process's map. An empty file, or one that cannot be mapped, fails.
Result<MappedFileId, OsError> mapped_file_id(int fd);

// Whether process `pid` has mapped `file` from its start (a mapping at file offset 0). A process
// that has ended gives ESRCH; a map that cannot be read, its error.
Result<bool, OsError> process_maps_file_start(pid_t pid, const MappedFileId& file);

// Whether the open file `fd` lies where the system refuses to map files for execution (a file
// system mounted noexec, as seen through the mount that `fd` was opened on).
Result<bool, OsError> refuses_executable_mappings(int fd);

}  // namespace qelvo::platform
