// Launcher versions: three dot-separated decimal parts without leading zeros, 5 to 64 ASCII bytes
// in all ("0.3.20"). The parts stay digit texts, so a part may be longer than any machine integer
// and still compares correctly.
#pragma once

#include <string>
#include <string_view>

#include "launcher-core/selfupdate/error.hpp"

namespace qelvo::selfupdate {

struct LauncherVersion {
  std::string major;
  std::string minor;
  std::string patch;
};

// The three parts, or the Version error.
UpdateResult<LauncherVersion> parse_launcher_version(std::string_view text);

// Whether `first` is newer than `second` (major, then minor, then patch; a part with more digits
// is larger, parts of one length compare bytewise; equal versions are not newer). The first text
// is parsed first, so its Version error wins.
UpdateResult<bool> compare_launcher_versions(std::string_view first, std::string_view second);

}  // namespace qelvo::selfupdate
