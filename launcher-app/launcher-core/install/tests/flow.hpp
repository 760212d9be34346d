// An install of a whole release into a test client with the install steps, in the order target
// preparation and client recovery use them, for the install and crash tests.
#pragma once

#include <map>
#include <string>

#include "launcher-core/content_v2/manifest.hpp"
#include "launcher-core/install/verified_blob.hpp"
#include "support.hpp"

namespace qelvo::install::testing {

// A client at the old state (the pristine game_pak and three old small files), a blob cache with the
// release's blobs outside it, and the release.
struct InstallScene {
  std::string root;
  std::string cache;
  std::string receipt;
  ReleaseFiles files;
  content_v2::VerifiedRelease release;
  std::map<TargetId, VerifiedBlob> blobs;
  std::string old_compact = "old compact", old_render = "old render", old_system = "old system";
};
InstallScene make_scene(const std::string& dir, std::uint32_t seed, std::size_t pak_size = 300000);

// Prepares the four stages (game_pak rebuilt into its managed stage over the installed pristine
// game_pak), writes the marker, installs, removes the marker and records the receipt. The text of
// the first failure, or "" on success.
std::string run_install(const InstallScene& scene, PlainChecks& checks);

// Recovery of an interrupted install: the marker read and checked against the release, each target
// taken from its final file or its stage, installed, the marker removed, the receipt recorded. The
// text of the first failure, or "" on success.
std::string run_recovery(const InstallScene& scene, PlainChecks& checks);

// "old" when the four final files are the old ones, "new" when they are the release's, else
// "mixed" (with the names of the files that differ).
std::string client_state(const InstallScene& scene);

}  // namespace qelvo::install::testing
