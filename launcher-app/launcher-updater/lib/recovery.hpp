// Settling an interrupted transaction from its journal: already complete, forward from stage, or
// back from backup.
#pragma once

#include <string>

#include "launcher-updater/lib/errors.hpp"
#include "launcher-updater/lib/journal.hpp"
#include "launcher-updater/lib/replacement.hpp"
#include "platform/base/result.hpp"

namespace qelvo::updater {

// The side that the phase holds the install files to.
Side side_in_force(UpdatePhase phase);

// Where the copies that settle an interrupted transaction come from.
enum class RecoverySource { Stage, Backup };
std::string recovery_source_dir(const std::string& install_dir, RecoverySource source);

// For a journal whose install files match neither side: stage when the phase may already hold new
// files and stage verifies against the new side (the journal becomes replacing + completedNew),
// otherwise backup when it verifies against the old side (rollingBack + restoredOld), otherwise the
// backup check's error. The journal changes in memory only; the caller writes it.
Result<RecoverySource, UpdaterError> select_recovery_source(const std::string& install_dir,
                                                            Journal& journal);

// On success the journal (updated in place and on disk) is restartPending + completedNew or
// rolledBack + restoredOld and the install directory matches that side.
Status<UpdaterError> recover_from_journal(const std::string& install_dir, Journal& journal,
                                          CheckpointHook hook, void* context);

// Restores the old side from backup: rollingBack + restoredOld, copy, rolledBack.
Status<UpdaterError> roll_back_update(const std::string& install_dir, Journal& journal);

}  // namespace qelvo::updater
