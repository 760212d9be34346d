/*
 * Brings the four managed targets to the identities an install marker names, one after another.
 * Each target is hashed at its own path first; only on a mismatch is its stage hashed, moved over
 * it and hashed again there. An error ends the pass but undoes no earlier move, so a repeated pass
 * finds those targets already at their final identity.
 */
#include "launcher-core/assessment/recovery_verification.hpp"

#include <array>

#include "launcher-core/assessment/hook_points.hpp"
#include "launcher-core/assessment/reopen.hpp"
#include "launcher-core/assessment/target_verification.hpp"
#include "launcher-core/files/safe_paths.hpp"
#include "launcher-core/install/managed_targets.hpp"
#include "launcher-core/install/path_compare.hpp"
#include "platform/os/replace.hpp"

namespace qelvo::assessment {

using files::ContentFileError;
using install::ClientUpdateError;

namespace {

// The index here is also the step number reported as progress.
constexpr std::array<TargetId, 4> kRecoveryOrder{TargetId::GamePak, TargetId::CryRenderD3d10,
                                                 TargetId::CrySystem, TargetId::ClientCompact};

// Moves `stage_path` over `target_path` after the safety checks; errors are Storage.
Status<ClientUpdateError> publish_over_target(const std::string& stage_path,
                                              const std::string& target_path) {
  auto stage_abs = files::absolute_lexical_path(stage_path);
  if (!stage_abs) return err(file_error_to_verify_error(stage_abs.error()));
  auto target_abs = files::absolute_lexical_path(target_path);
  if (!target_abs) return err(file_error_to_verify_error(target_abs.error()));
  auto stage_parts = files::split_parent(*stage_abs);
  auto target_parts = files::split_parent(*target_abs);
  // Both names are later resolved in one opened folder, so stage and target must share a parent.
  // The paths are made absolute first so that a relative and an absolute spelling of the same
  // folder compare equal.
  if (!stage_parts || !target_parts ||
      !install::paths_equal_by_components(stage_parts->parent, target_parts->parent)) {
    return err(file_error_to_verify_error(ContentFileError::unsafe_path(*stage_abs)));
  }
  auto dir = files::open_directory_checked(target_parts->parent);
  if (!dir) return err(file_error_to_verify_error(dir.error()));

  auto stage_len = files::regular_file_len(*stage_abs);
  if (!stage_len) return err(file_error_to_verify_error(stage_len.error()));
  // An absent stage is an error, while an absent target passes the next check: the rename then
  // simply creates it.
  if (!*stage_len) {
    return err(file_error_to_verify_error(ContentFileError::changed_while_read(*stage_abs)));
  }
  if (auto target_len = files::regular_file_len(*target_abs); !target_len) {
    return err(file_error_to_verify_error(target_len.error()));
  }
  // Both names are relative to the folder descriptor checked above, so replacing a parent folder
  // on the path after that check cannot redirect the move.
  if (auto moved = platform::rename_replacing(dir->get(), stage_parts->name, dir->get(),
                                              target_parts->name);
      !moved) {
    return err(file_error_to_verify_error(ContentFileError::io_error(moved.error())));
  }
  return ok_unit;
}

}  // namespace

Result<install::VerifiedTargetFile, ClientUpdateError> verify_target_at_path(
    install::VerifiedTargetFile stage, const std::string& root,
    const install::ProgressSink& progress) {
  const std::string target_path = install::managed_target_path(root, stage.target);
  // Asked before the descriptor is closed and before anything moves, so a refusal leaves both
  // files as they were.
  if (auto running = hook_points::find_running_client(); !running) {
    return err(ClientUpdateError::running_client(running.error()));
  }
  const TargetId target = stage.target;
  const FileIdentity identity = stage.identity;
  const std::string stage_path = stage.path;
  stage.file.reset();

  if (auto published = publish_over_target(stage_path, target_path); !published) {
    return err(std::move(published).error());
  }
  // The stage's own identity is the sole candidate. With its descriptor closed before the move,
  // the earlier check no longer covers the bytes now at the target path, so they are verified
  // afresh.
  const std::array<FileIdentity, 1> candidates{identity};
  auto verified = verify_target_file(target, target_path, candidates, VerificationMode::Install,
                                     progress, ArchiveMoment::AfterTheTick);
  if (!verified) return err(std::move(verified).error());
  if (!verified->matched()) return err(ClientUpdateError::prepared_target_mismatch(target));
  return std::move(*verified->file);
}

Result<install::VerifiedTargets, ClientUpdateError> verify_managed_targets(
    const std::string& root, const install::InstallMarker& marker,
    const install::ProgressSink& progress) {
  install::VerifiedTargets result;
  for (std::size_t step = 0; step < kRecoveryOrder.size(); ++step) {
    const TargetId target = kRecoveryOrder[step];
    const install::InstallMarkerTarget* entry = nullptr;
    // If the marker lists a target twice, its first entry counts.
    for (const auto& t : marker.targets) {
      if (t.targetId == target) {
        entry = &t;
        break;
      }
    }
    if (!entry) return err(ClientUpdateError::target_missing(target));
    install::report(progress, target_operation_id(target, VerificationMode::Install),
                    target_operation_id(target, VerificationMode::Plain), step,
                    kRecoveryOrder.size());

    // Only the final identity is accepted, so a target still holding its earlier content counts as
    // unmatched and leads to the stage.
    const std::array<FileIdentity, 1> candidates{entry->final};
    auto at_target = verify_target_file(target, install::managed_target_path(root, target),
                                        candidates, VerificationMode::Install, progress);
    if (!at_target) return err(std::move(at_target).error());
    // A match skips the stage altogether. If a pass stopped after moving the first two targets,
    // the next one matches steps 0 and 1 here and first needs a stage at step 2.
    if (at_target->matched()) {
      result.emplace(target, std::move(*at_target->file));
      continue;
    }
    auto at_stage = verify_target_file(
        target, install::managed_stage_path(root, target, marker.manifestSha256), candidates,
        VerificationMode::Install, progress);
    if (!at_stage) return err(std::move(at_stage).error());
    if (!at_stage->matched()) return err(ClientUpdateError::cannot_recover_target(target));
    // The verified stage is handed over with its open file, and the result keeps the file reopened
    // at the target path instead.
    auto published = verify_target_at_path(std::move(*at_stage->file), root, progress);
    if (!published) return err(std::move(published).error());
    result.emplace(target, std::move(*published));
  }
  return result;
}

}  // namespace qelvo::assessment
