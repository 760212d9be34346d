// Where the repair source lies (".qelvo-v2-repair/game-pak-pristine.zst" in the launcher's data
// folder) and the checks that keep it, its lock and its stage apart from the client folder and
// from the verified blobs. The checks only read, but for one repair: a stage that is a second name
// of the repair source, left by a publication whose last step failed, is removed by the probe.
#pragma once

#include <string>
#include <vector>

#include "launcher-core/install/target_preparation_error.hpp"
#include "platform/base/result.hpp"

namespace qelvo::install {

inline constexpr std::string_view kRepairFolderName = ".qelvo-v2-repair";
inline constexpr std::string_view kRepairSourceName = "game-pak-pristine.zst";

// The data root made absolute, joined with the folder and the file name.
Result<std::string, TargetPreparationError> repair_source_paths(const std::string& data_root);

// Lexical and canonical conflicts of the three repair paths with the client root and with the
// blob paths (RepairPathConflict with the absolute repair-source path). Gives that path.
Result<std::string, TargetPreparationError> check_repair_source_conflicts(
    const std::string& repair_path, const std::string& client_root,
    const std::vector<std::string>& blob_paths);

// check_repair_source_conflicts plus the disk: the nearest existing folder of the repair source a
// plain folder chain outside the canonical client root; the existing repair paths outside it,
// none equal to a blob, each a regular file with one link (after a stage that is a second name of
// the repair source was removed under the repair lock: drop_second_name_of_output; its failure is
// Storage).
Status<TargetPreparationError> probe_repair_source_location(
    const std::string& repair_path, const std::string& client_root,
    const std::vector<std::string>& blob_paths);

// repair_source_paths then probe_repair_source_location without blobs; gives the repair path.
Result<std::string, TargetPreparationError> inspect_repair_source(const std::string& client_root,
                                                                  const std::string& data_root);
// repair_source_paths then check_repair_source_conflicts without blobs.
Status<TargetPreparationError> check_repair_source_paths(const std::string& client_root,
                                                         const std::string& data_root);

// The path itself when it exists, else its nearest existing parent; a failure other than "not
// found": Io; no existing ancestor: RepairPathConflict with `path`.
Result<std::string, TargetPreparationError> nearest_existing_ancestor(const std::string& path);
// The device of the object at `path`, not following it.
Result<std::uint64_t, TargetPreparationError> volume_serial_of(const std::string& path);

}  // namespace qelvo::install
