// The side files and preconditions of a repair step that publishes a file T (the repair source
// while it is created, game_pak while the pristine base is restored): the lock
// "." + name + ".qelvo-repair.lock" and the stage "." + name + ".qelvo-repair-stage" beside T.
#pragma once

#include <cstdint>
#include <string>

#include "launcher-core/content_v2/manifest_records.hpp"
#include "launcher-core/files/file_records.hpp"
#include "launcher-core/install/repair_source_error.hpp"
#include "platform/base/result.hpp"
#include "platform/os/fd.hpp"

namespace qelvo::install {

struct RepairSidePaths {
  std::string target;  // T, absolute
  std::string lock;
  std::string stage;
};

// The pristine base identity of a game-pak sparse-v1 artifact: ArtifactInvalid with "repair
// sources are only valid for game-pak", "game-pak artifact does not use sparse-v1" or "signed
// pristine base size is zero".
Result<files::FileIdentity, RepairSourceError> check_repair_source_preconditions(
    const content_v2::Artifact& artifact);

// T made absolute lexically and its two side paths. A content-file RefusesToReplace is carried
// into RefusesToReplace, any other into StoragePath; a T without folder or name: UnsafeOutputPath.
Result<RepairSidePaths, RepairSourceError> repair_side_paths(const std::string& target);
// repair_side_paths, then the folder chain of T's parent made (errors mapped the same way).
Result<RepairSidePaths, RepairSourceError> prepare_repair_work_paths(const std::string& target);

// Removes a leftover stage (a regular file) by identity; absent is fine; anything else: StaleStage.
Status<RepairSourceError> clean_stale_repair_stage(const std::string& stage);
// T must not exist: an existing file is RefusesToReplace(T).
Status<RepairSourceError> ensure_repair_output_absent(const std::string& target);
// zstd_compress_bound(base_size) + extra ("zstd compressed bound" / "repair-source create
// headroom" on overflow).
Result<std::uint64_t, RepairSourceError> repair_create_headroom(std::uint64_t base_size,
                                                                std::uint64_t extra);

// Where publication falls back to a hard link and the removal of the stage name fails, the
// published T keeps the stage as a second name (two links), which every later check refuses. Under
// the repair lock, removes the stage name while it and T name one file object; anything else at
// the stage is left to clean_stale_repair_stage. Nothing at either name: nothing is done (no lock
// file is made).
Status<files::ContentFileError> drop_second_name_of_output(const RepairSidePaths& paths);

// Removes the stage while its path still names the stage's file object, closes it, and gives
// `error` back; a failed removal gives StageCleanupFailed(stage, error's text, removal text).
RepairSourceError discard_repair_stage(platform::UniqueFd stage, const std::string& stage_path,
                                       RepairSourceError error);

}  // namespace qelvo::install
