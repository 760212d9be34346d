// Side files beside a target: the sparse lock and stage of a reconstruction, and the removal of a
// leftover stage by identity (only while the path still names the file object that was looked at),
// in the three error forms of its callers.
#pragma once

#include <string>

#include "launcher-core/files/content_file_error.hpp"
#include "launcher-core/install/client_update_error.hpp"
#include "launcher-core/install/sparse_error.hpp"
#include "launcher-core/install/target_preparation_error.hpp"
#include "platform/base/result.hpp"

namespace qelvo::install {

// "." + name + ".qelvo-sparse.lock" and "." + name + ".qelvo-sparse-stage" in the target's folder.
std::string sparse_lock_path(const std::string& target_path);
std::string sparse_stage_path(const std::string& target_path);

// Removes a leftover regular file at `path` by identity: nothing there is success; a folder, link or
// other object is UnsafePath; a file replaced between the look and the removal is ChangedWhileRead
// (and stays). The folder is synced after a removal.
Status<files::ContentFileError> discard_stale_file(const std::string& path);

// discard_stale_file with the sparse storage error.
Status<SparseError> discard_stale_sparse_stage(const std::string& path);
// discard_stale_file with the preparation storage error.
Status<TargetPreparationError> remove_stale_file(const std::string& path);

}  // namespace qelvo::install
