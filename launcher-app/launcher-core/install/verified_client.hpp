// The verified-client record: the result of a full verification of the selected client (the
// assessment, the Play-time scan, the install and recovery passes). It holds every verified file
// open, and launch.lock, until it is dropped.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "launcher-core/content_v2/manifest.hpp"
#include "launcher-core/files/file_records.hpp"
#include "launcher-core/files/safe_paths.hpp"
#include "launcher-core/install/verified_target_file.hpp"
#include "launcher-core/locks/lock_files.hpp"
#include "platform/os/fd.hpp"

namespace qelvo::install {

// The identity of a signed release a client was verified for.
struct ReleaseBinding {
  std::uint64_t sequence = 0;
  std::string manifestSha256;
  files::ClientPlatform platform = files::ClientPlatform::Windows;
  bool operator==(const ReleaseBinding&) const = default;
  static ReleaseBinding of(const content_v2::VerifiedRelease& release) {
    return ReleaseBinding{release.sequence, release.manifestSha256, release.platform};
  }
};

// The client executable as Play verified it.
struct VerifiedExecutable {
  std::string path;
  std::uint64_t size = 0;
  std::int64_t modified_seconds = 0;  // last-write time
  std::int64_t modified_nanoseconds = 0;
  files::VolumeFileId id;
  platform::UniqueFd file;
};

struct VerifiedClient {
  std::string client_root;
  ReleaseBinding binding;
  VerifiedTargets targets;
  locks::LockFileGuard launch_lock;
  std::optional<VerifiedExecutable> executable;  // Play only
};

}  // namespace qelvo::install
