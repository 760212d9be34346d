// Downloading the pending release's update archive into the update working folder. The archive is
// streamed: each piece is counted, written and hashed as it arrives, never more than the signed
// size is written, and the file is forced to disk before its length and SHA-256 are compared with
// the manifest's. After any failure the file is removed again.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "launcher-core/api/api_client.hpp"
#include "launcher-core/selfupdate/install_error.hpp"
#include "launcher-core/selfupdate/manifest.hpp"

namespace qelvo::selfupdate {

// "<sequence>-<archive name>", the archive's name in the working folder.
std::string archive_file_name(const LauncherUpdateRelease& release);

// GET /update/<archive name> on the transfer client into `work_dir`/archive_file_name(release).
// `progress` gets the running byte count after each piece has been written.
Status<LauncherInstallError> download_launcher_archive(
    const api::ApiClient& api, const LauncherUpdateRelease& release, const std::string& work_dir,
    const std::function<void(std::uint64_t)>& progress);

}  // namespace qelvo::selfupdate
