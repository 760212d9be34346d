// The checked client folder. Every managed path is built from its canonical root (links resolved),
// never from the path as the user gave it. The check only reads the disk.
#pragma once

#include <string>

#include "launcher-core/install/client_update_error.hpp"
#include "platform/base/result.hpp"

namespace qelvo::install {

struct ClientLayout {
  std::string root;  // canonical: absolute, links resolved
};

// Checks the selected client folder: the path made absolute lexically; the path itself a folder and
// not a link; its canonical form a chain of plain folders; "bin32", "game" and "game/db" plain
// folders under it (checked in that order). Every failure is the storage variant with the
// safe-file layer's text (unsafe path, I/O failure, missing folder).
Result<ClientLayout, ClientUpdateError> open_client_layout(const std::string& root);

// open_client_layout, then its root joined with "game_pak".
Result<std::string, ClientUpdateError> game_pak_path(const std::string& root);

// The canonical form of an existing path (links resolved), or the system's error.
Result<std::string, platform::OsError> canonical_path(const std::string& path);

}  // namespace qelvo::install
