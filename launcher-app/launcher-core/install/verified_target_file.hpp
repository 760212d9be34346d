// The held verified file of one managed target, and the prepared targets of an install: the open
// descriptor keeps the file object for as long as the record lives, so later re-checks compare
// against exactly what was verified.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "launcher-core/files/file_records.hpp"
#include "platform/os/fd.hpp"

namespace qelvo::install {

using files::TargetId;

struct VerifiedTargetFile {
  TargetId target = TargetId::ClientCompact;
  std::string path;               // where it was verified
  files::FileIdentity identity;   // the identity it matched
  files::FileChangeStamp stamp;   // the file object's change stamp when it was verified
  platform::UniqueFd file;        // open for reading; closed when the record is dropped
  // game-pak: a moment by the drive's own clock before the file was read for `identity` (the
  // verification receipt's "hashedAfter"); none when unknown, and then no receipt recorded for
  // this file vouches for it.
  std::optional<files::FileSystemTime> hashed_after;
};

// One entry of the ordered map that target preparation builds: a verified stage beside the target
// (still to be moved over it) or a held final file (already in its final form).
struct PreparedTarget {
  enum class Kind { Stage, Held };
  Kind kind = Kind::Held;
  VerifiedTargetFile file;
};

using PreparedTargets = std::map<TargetId, PreparedTarget>;
using VerifiedTargets = std::map<TargetId, VerifiedTargetFile>;

}  // namespace qelvo::install
