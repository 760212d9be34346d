// The four managed client files: where each lies under the client root, where its stage lies while
// an update prepares it, and how texts and progress name it. Paths are built by joining, never
// resolved here.
#pragma once

#include <string>
#include <string_view>

#include "launcher-core/files/file_records.hpp"

namespace qelvo::install {

using files::kTargetIds;
using files::TargetId;

// "compact.sqlite3", "cryrenderd3d10.dll", "crysystem.dll", "game_pak".
std::string_view target_file_name(TargetId t);
// "game/db", "bin32", "bin32", "" (the client root itself).
std::string_view target_parent_directory(TargetId t);
// "install-" + the target id: "install-client-compact", ...
std::string_view target_progress_id(TargetId t);

// root + "/" + the target's relative path. Never fails.
std::string managed_target_path(const std::string& root, TargetId t);
// "." + file name + ".qelvo-v2-" + manifest_sha256 + "-stage", the digest used unchanged.
std::string managed_stage_name(TargetId t, std::string_view manifest_sha256);
// The stage's path: the target's folder joined with managed_stage_name. Never fails.
std::string managed_stage_path(const std::string& root, TargetId t,
                               std::string_view manifest_sha256);

}  // namespace qelvo::install
