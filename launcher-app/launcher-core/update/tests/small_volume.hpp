// A tmpfs of a given size mounted over an existing folder for one test, and unmounted with it. The
// suites run in a mount namespace of their own, so the mount is seen by this test program only.
// Mounting needs root (or root of a user namespace): without it `mounted()` is false and the test
// skips.
#pragma once

#include <cstdint>
#include <string>

namespace qelvo::update::testing {

class SmallVolume {
 public:
  SmallVolume(std::string at, std::uint64_t bytes);
  ~SmallVolume();
  SmallVolume(const SmallVolume&) = delete;
  SmallVolume& operator=(const SmallVolume&) = delete;
  bool mounted() const { return mounted_; }

 private:
  std::string at_;
  bool mounted_ = false;
};

// The free bytes of the volume that holds `path` (an existing path).
std::uint64_t free_bytes(const std::string& path);

// Takes exactly `bytes` of the volume at `path` with a new file of that size (fallocate).
void reserve_bytes(const std::string& path, std::uint64_t bytes);

}  // namespace qelvo::update::testing
