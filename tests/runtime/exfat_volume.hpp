// An exFAT volume in an image file, mounted through the userspace (FUSE) driver for one test: the
// file system of a drive formatted for Windows as many players mount it, with neither a
// non-replacing rename nor hard links. Needs root, /dev/fuse, a loop device and the exfat-fuse and
// exfatprogs tools; where any is missing or the mount is refused, refusal() says why.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace qelvo::testing {

class ExfatVolume {
 public:
  // Makes the image `folder`/exfat.img (`bytes` long) and mounts it on `folder`/volume.
  ExfatVolume(const std::filesystem::path& folder, std::uintmax_t bytes);
  // Unmounts (a bounded wait; lazily where the volume stays busy).
  ~ExfatVolume();
  ExfatVolume(const ExfatVolume&) = delete;
  ExfatVolume& operator=(const ExfatVolume&) = delete;

  // Why the volume is not mounted; none when it is.
  const std::optional<std::string>& refusal() const { return refusal_; }
  // The mounted folder.
  const std::filesystem::path& root() const { return root_; }

 private:
  std::filesystem::path root_;
  std::optional<std::string> refusal_;
  bool mounted_ = false;
};

}  // namespace qelvo::testing
