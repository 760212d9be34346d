// The install marker on disk: written only where no marker exists, read back after writing,
// removed only while it still holds the expected bytes, and looked for without following links.
#pragma once

#include <optional>
#include <string>

#include "launcher-core/content_v2/manifest.hpp"
#include "launcher-core/install/client_update_error.hpp"
#include "platform/base/result.hpp"

namespace qelvo::install {

// root + "/.qelvo-v2-installing.json".
std::string install_marker_path(const std::string& root);

// Whether a marker is in the client root `root`: regular_file_len of the marker path, which follows
// no link. A plain file there: true; nothing: false; a folder, link or other object there, or a
// failed look: storage error ("client update storage failed: {}" with the safe-file layer's text).
Result<bool, ClientUpdateError> install_marker_present(const std::string& root);

// Writes the marker of installing `release` into the checked client root, in order: no marker there
// (install_marker_present; a plain file: UnfinishedUpdateExists); the game client not running;
// the serialization written as a new file by the safe-file layer (leftover marker temporaries of
// ended writers cleared first, best effort, as clear_marker_temporaries does; temporary sibling,
// synced, renamed without replacing, folder synced); read back with the 4096-byte bound and
// compared ("install marker changed while it was written"). Gives the bytes written, the expected
// content for remove_install_marker.
Result<std::string, ClientUpdateError> write_install_marker(
    const content_v2::VerifiedRelease& release, const std::string& root);

// Deletes the marker at `marker_path` only while its content equals `expected` (absent or
// different: "refusing to remove a changed install marker"; nothing deleted). Before the deletion
// the folders of the four targets (the marker's folder, bin32, game/db) are synced, so every
// published target is durable before the marker goes; after it the marker's folder is synced. A
// folder or link at the path: storage error. A marker that vanished after it was compared: success.
// Then leftover marker temporaries in the folder are cleared (clear_marker_temporaries, best
// effort: its failure changes no result).
Status<ClientUpdateError> remove_install_marker(const std::string& marker_path,
                                                const std::string& expected);

// Why a client folder counts as interrupted.
struct UnfinishedInstall {
  enum class Kind {
    RecoveryRequired,  // something (file, folder or link) is at the marker path
    ClientUpdate,      // the look failed: `client_update` holds the I/O variant
  };
  Kind kind = Kind::RecoveryRequired;
  std::string marker_path;
  std::optional<ClientUpdateError> client_update;
};

// Looks at the marker path of `root` without following links: nothing there is success; anything
// there, a folder or link included, means the client needs recovery. The assessment reports
// RecoveryRequired as "client update recovery is required before assessment: {}" and ClientUpdate
// with the carried "client update I/O failed: {}".
Status<UnfinishedInstall> ensure_no_install_marker(const std::string& root);

}  // namespace qelvo::install
