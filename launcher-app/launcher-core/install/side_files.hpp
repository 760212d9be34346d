// Side files beside a target: the sparse lock and stage of a reconstruction, the removal of a
// leftover stage by identity (only while the path still names the file object that was looked at),
// in the three error forms of its callers, and the removal of a stage whose publication failed
// before it had the final name.
//
// A stage or leftover is compared with its path and removed while this process still holds it
// open: a driver that numbers its files anew once nothing holds them open (exFAT through FUSE)
// could otherwise give it another number in between, and the removal would refuse the very file it
// looked at.
#pragma once

#include <optional>
#include <string>

#include "launcher-core/files/content_file_error.hpp"
#include "launcher-core/install/client_update_error.hpp"
#include "launcher-core/install/sparse_error.hpp"
#include "launcher-core/install/target_preparation_error.hpp"
#include "platform/base/result.hpp"
#include "platform/os/fd.hpp"

namespace qelvo::install {

// "." + name + ".qelvo-sparse.lock" and "." + name + ".qelvo-sparse-stage" in the target's folder.
std::string sparse_lock_path(const std::string& target_path);
std::string sparse_stage_path(const std::string& target_path);

// Removes a leftover regular file at `path` by identity: nothing there is success; a folder, link or
// other object is UnsafePath; a file replaced between the look and the removal is ChangedWhileRead
// (and stays). The leftover is held open until it has been compared and removed; the folder is
// synced after a removal.
Status<files::ContentFileError> discard_stale_file(const std::string& path);

// After a failed client_locks::publish_held_stage of `stage` from `stage_path` to `final_path`:
// when the stage never had the final name (client_locks::stage_never_published), removes it by
// identity and gives the removal's result; otherwise (a stage the publication closed included)
// gives nothing and leaves both names. The stage is closed only after the comparison and the
// removal.
std::optional<Status<files::ContentFileError>> remove_unpublished_stage(
    platform::UniqueFd stage, const std::string& stage_path, const std::string& final_path);

// discard_stale_file with the sparse storage error.
Status<SparseError> discard_stale_sparse_stage(const std::string& path);
// discard_stale_file with the preparation storage error.
Status<TargetPreparationError> remove_stale_file(const std::string& path);

}  // namespace qelvo::install
