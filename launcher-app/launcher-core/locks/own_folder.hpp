// The launcher's own folders (its data and runtime folders and the folders made below them):
// opened, and made when missing, without following a link.
//
// The folders that already exist above the launcher's folder belong to the user's system and are
// taken as it set them up: a home folder reached through a link (/home -> /var/home) works. They
// are resolved once; from the resolved folder down, the walk opens and makes every folder without
// following a link, so the launcher's folder itself, and every folder the launcher makes on the way
// to it, is never a link.
#pragma once

#include <string>

#include "platform/base/result.hpp"
#include "platform/os/fd.hpp"
#include "platform/os/nofollow.hpp"

namespace qelvo::locks {

struct OwnFolder {
  platform::UniqueFd fd;  // O_PATH, close-on-exec
  std::string path;       // the walked path: the resolved existing folder, then the names below it
};

// `absolute_path` must be absolute and clean (no "." or ".." names). Unsafe: the folder, or a
// folder made on the way, is a link or not a folder. Io: an existing object above it is not a
// folder (ENOTDIR), or any other failure of the resolution, a mkdir or an open.
Result<OwnFolder, platform::WalkError> open_own_folder(const std::string& absolute_path);

}  // namespace qelvo::locks
