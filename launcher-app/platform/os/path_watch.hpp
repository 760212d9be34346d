// Whether the names along a path still lead where they led: a watch (inotify) on each folder from
// the root down to the path's last folder, for the one entry of it that the path goes through.
//
// Seen: an entry of that name made, removed or renamed (a file put in its place by rename, either
// side of an exchange included), and a watched folder itself moved, removed, or its file system
// unmounted. Not seen: what the kernel of this machine does not see happen (a change another
// machine makes on a network file system), and a file system mounted over one of the folders.
// Changes inside the file the path names (its bytes, its times) are not name changes either.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "platform/base/result.hpp"
#include "platform/os/error.hpp"
#include "platform/os/fd.hpp"

namespace qelvo::platform {

class PathWatch {
 public:
  // Watches `path` from now on. It must be absolute, without "." or ".." components; a folder of it
  // that is missing or a link fails (ENOENT, ENOTDIR), as does a path that is not of that form
  // (EINVAL). The path's last component need not exist.
  static Result<PathWatch, OsError> start(const std::string& path);

  // Whether one of the watched names changed since the watch started: reads what the kernel has
  // queued, never waits. Events that were lost (the queue overflowed) count as a change; once
  // changed, the answer stays so.
  Result<bool, OsError> changed();

 private:
  PathWatch() = default;

  UniqueFd inotify_;
  // Each watched folder's watch descriptor, with the name of its entry that the path goes through.
  std::vector<std::pair<int, std::string>> names_;
  bool changed_ = false;
};

}  // namespace qelvo::platform
