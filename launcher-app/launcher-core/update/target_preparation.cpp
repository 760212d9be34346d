#include "launcher-core/update/target_preparation.hpp"

#include <fcntl.h>

#include <algorithm>
#include <vector>

#include "launcher-core/assessment/client_assessment.hpp"
#include "launcher-core/client_locks/stage_files.hpp"
#include "launcher-core/files/safe_paths.hpp"
#include "launcher-core/install/blob_plan.hpp"
#include "launcher-core/install/client_layout.hpp"
#include "launcher-core/install/former_side_files.hpp"
#include "launcher-core/install/managed_targets.hpp"
#include "launcher-core/install/marker_file.hpp"
#include "launcher-core/install/path_compare.hpp"
#include "launcher-core/install/preparation_checks.hpp"
#include "launcher-core/install/release_bundle.hpp"
#include "launcher-core/install/repair_location.hpp"
#include "launcher-core/install/side_files.hpp"
#include "launcher-core/install/sparse_apply.hpp"
#include "launcher-core/install/sparse_representation.hpp"
#include "launcher-core/update/game_pak_routes.hpp"
#include "launcher-core/update/hook_points.hpp"
#include "launcher-core/update/install_journal.hpp"

namespace qelvo::update {
namespace {

using files::FileIdentity;
using files::TargetId;
using install::PreparedTarget;
using install::TargetPreparationError;
using Kind = GamePakIdentification::Kind;

TargetPreparationError bundle(ClientUpdateError e) {
  return TargetPreparationError::bundle(std::move(e));
}

// The game_pak part of preparation: its prepared target (held in place or staged).
struct GamePakPlan {
  const content_v2::Artifact* artifact = nullptr;
  std::string path;
  std::string stage;
  std::string repair_path;
  std::vector<std::string> blob_paths;
};

// A marker in the root, whatever release it names, must be recovered first. A folder or link at its
// path, or a failed look, is a storage error of the bundle (the assessment and recovery still take
// such an object for an interrupted install).
Status<TargetPreparationError> check_no_marker(const std::string& root) {
  auto present = install::install_marker_present(root);
  if (!present) return err(bundle(std::move(present).error()));
  if (present.value()) return err(TargetPreparationError::interrupted_update_pending());
  return ok_unit;
}

// The repair-source probe and length: whether a repair source exists.
Result<bool, TargetPreparationError> probe_repair_source(const GamePakPlan& plan,
                                                         const std::string& root) {
  if (auto r = install::probe_repair_source_location(plan.repair_path, root, plan.blob_paths); !r) {
    return err(std::move(r).error());
  }
  auto len = files::regular_file_len(plan.repair_path);
  if (!len) return err(TargetPreparationError::storage(len.error()));
  return len->has_value();
}

Result<std::uint64_t, TargetPreparationError> small_need(const TargetPreparationRequest& rq,
                                                         const std::string& root) {
  auto need = measure_small_target_staging(rq.release, root, *rq.checks, rq.progress);
  if (!need) return err(bundle(std::move(need).error()));
  return need.value();
}

Result<PreparedTarget, TargetPreparationError> prepare_game_pak(TargetPreparationRequest& rq,
                                                                const std::string& root,
                                                                const GamePakPlan& plan) {
  const content_v2::Artifact& artifact = *plan.artifact;
  const FileIdentity& final_identity = artifact.final;
  const FileIdentity& base_identity = artifact.representation.base;

  // What game_pak is.
  GamePakIdentification id;
  if (rq.direct_base) {
    install::VerifiedTargetFile held = std::move(*rq.direct_base);
    rq.direct_base.reset();
    const bool same_path = held.target == TargetId::GamePak &&
                           install::paths_equal_by_components(held.path, plan.path);
    if (!same_path) return err(TargetPreparationError::bundle_incomplete());
    if (auto r = rq.checks->reopen_unchanged_file(held); !r) return err(bundle(std::move(r).error()));
    const content_v2::DirectGamePakUpdate* direct =
        assessment::find_direct_update(rq.release, held.identity);
    if (direct == nullptr) return err(TargetPreparationError::bundle_incomplete());
    const auto named = std::find_if(
        rq.release.artifacts.begin(), rq.release.artifacts.end(),
        [&](const content_v2::Artifact& a) { return a.artifactId == direct->artifactId; });
    if (named == rq.release.artifacts.end()) return err(TargetPreparationError::bundle_incomplete());
    id.kind = Kind::DirectBase;
    id.direct = *direct;
    id.direct_artifact = *named;
    id.file = std::move(held);
  } else {
    auto identified = identify_game_pak(rq.release, root, plan.path, base_identity, final_identity,
                                        rq.receipt_path, *rq.checks, rq.progress);
    if (!identified) return err(std::move(identified).error());
    id = std::move(identified.value());
  }
  if (id.kind == Kind::InstalledFinal) {
    return PreparedTarget{PreparedTarget::Kind::Held, std::move(*id.file)};
  }

  // A stage from an earlier run that already holds the final identity is used as it is.
  auto complete = rq.checks->verify_target_file(TargetId::GamePak, plan.stage, final_identity,
                                                rq.progress);
  if (!complete) return err(bundle(std::move(complete).error()));
  if (complete->has_value()) {
    if (id.kind == Kind::PristineBase) {
      if (auto exists = probe_repair_source(plan, root); !exists) return err(std::move(exists).error());
      auto need = small_need(rq, root);
      if (!need) return err(std::move(need).error());
      if (auto r = create_repair_source(artifact, id.file->file.get(), plan.repair_path, root,
                                        *need, rq.progress);
          !r) {
        return err(std::move(r).error());
      }
      if (auto r = install::check_free_space(root, *need); !r) return err(std::move(r).error());
    }
    return PreparedTarget{PreparedTarget::Kind::Stage, std::move(**complete)};
  }

  // Inputs of the rebuild, checked before anything changes.
  std::optional<install::SparseRepresentation> direct_rep;
  std::optional<install::VerifiedRepairSource> repair_source;
  if (id.kind == Kind::DirectBase) {
    auto blob = rq.blobs.find(TargetId::GamePak);
    if (blob == rq.blobs.end()) return err(TargetPreparationError::blob_missing(TargetId::GamePak));
    auto rep = install::read_sparse_representation(id.direct->base, id.direct_artifact->final,
                                                   id.direct->blob, blob->second);
    if (!rep) return err(TargetPreparationError::sparse(std::move(rep).error()));
    direct_rep = std::move(rep.value());
  } else {
    auto exists = probe_repair_source(plan, root);
    if (!exists) return err(std::move(exists).error());
    if (id.kind == Kind::Unrecognized) {
      if (!*exists) return err(TargetPreparationError::repair_source_unavailable());
      auto checked = install::check_repair_source(plan.repair_path, artifact, rq.progress);
      if (!checked) return err(std::move(checked).error());
      repair_source = std::move(checked.value());
    }
  }

  // Leftovers of earlier runs.
  if (auto r = install::remove_stale_file(plan.stage); !r) return err(std::move(r).error());
  if (auto r = install::discard_sparse_stage(plan.path); !r) {
    return err(TargetPreparationError::sparse(std::move(r).error()));
  }
  install::clear_former_sparse_side_files(root);
  std::optional<platform::UniqueFd> confirmed_base;
  if (id.kind == Kind::Unrecognized) {
    auto again = verify_game_pak_digest(plan.path, base_identity, rq.progress);
    if (!again) return err(std::move(again).error());
    if (again->has_value()) {
      confirmed_base = std::move(**again);
    } else if (auto r = install::remove_stale_file(plan.path); !r) {
      return err(std::move(r).error());
    }
  }
  auto need = small_need(rq, root);
  if (!need) return err(std::move(need).error());
  auto extra = install::checked_size_sum(*need, final_identity.size);
  if (!extra) return err(std::move(extra).error());

  // The rebuild into game_pak's stage.
  if (id.kind == Kind::DirectBase) {
    if (auto r = install::check_free_space(root, *extra); !r) return err(std::move(r).error());
    platform::UniqueFd base = std::move(id.file->file);
    auto rebuilt =
        install::apply_sparse_game_pak(std::move(*direct_rep), std::move(base), plan.path,
                                       plan.stage, final_identity, *rq.checks, rq.progress);
    if (!rebuilt) return err(std::move(rebuilt).error());
    return PreparedTarget{PreparedTarget::Kind::Stage, std::move(rebuilt.value())};
  }
  if (id.kind == Kind::PristineBase) {
    if (auto r = create_repair_source(artifact, id.file->file.get(), plan.repair_path, root,
                                      *extra, rq.progress);
        !r) {
      return err(std::move(r).error());
    }
    if (auto r = install::check_free_space(root, *extra); !r) return err(std::move(r).error());
    auto rep = install::check_sparse_preconditions(artifact, rq.blobs);
    if (!rep) return err(std::move(rep).error());
    platform::UniqueFd base = std::move(id.file->file);
    auto rebuilt =
        install::apply_sparse_game_pak(std::move(rep.value()), std::move(base), plan.path,
                                       plan.stage, final_identity, *rq.checks, rq.progress);
    if (!rebuilt) return err(std::move(rebuilt).error());
    return PreparedTarget{PreparedTarget::Kind::Stage, std::move(rebuilt.value())};
  }
  // The restore route.
  auto restored = restore_pristine_base(artifact, *repair_source, plan.path,
                                        std::move(confirmed_base), *extra, rq.progress);
  if (!restored) return err(std::move(restored).error());
  repair_source.reset();
  if (auto r = install::check_free_space(root, *extra); !r) return err(std::move(r).error());
  auto rep = install::check_sparse_preconditions(artifact, rq.blobs);
  if (!rep) return err(std::move(rep).error());
  const int copy = ::fcntl(restored->get(), F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return err(TargetPreparationError::io(platform::OsError::last()));
  auto restored_id = files::handle_volume_file_id(restored->get());
  auto rebuilt =
      install::apply_sparse_game_pak(std::move(rep.value()), platform::UniqueFd(copy), plan.path,
                                     plan.stage, final_identity, *rq.checks, rq.progress);
  if (!rebuilt) return err(std::move(rebuilt).error());
  // The restored base has served; game_pak stays absent until its stage is moved into place. The
  // base is held open until it has been compared with game_pak's path and removed (a driver that
  // numbers its files anew once nothing holds them open, exFAT through FUSE, could otherwise give
  // it another number in between).
  if (restored_id) (void)client_locks::remove_stage_if_same(plan.path, restored_id.value());
  restored->reset();
  return PreparedTarget{PreparedTarget::Kind::Stage, std::move(rebuilt.value())};
}

}  // namespace

std::string preparation_error_text(const PreparationError& e) {
  return std::visit([](const auto& inner) { return inner.text(); }, e);
}

Result<PreparationOutcome, PreparationError> prepare_managed_targets(
    TargetPreparationRequest rq) {
  // launch.lock goes with this frame on every path out of the job.
  locks::LockFileGuard launch_lock = std::move(rq.launch_lock);
  const auto fail = [](TargetPreparationError e) { return err(PreparationError(std::move(e))); };
  hook_points::hold_before_preparation(rq.progress);

  auto layout = install::open_client_layout(rq.client_root);
  if (!layout) return fail(bundle(std::move(layout).error()));
  const std::string root = layout->root;
  if (auto r = check_no_marker(root); !r) return fail(std::move(r).error());

  if (auto r = install::check_sparse_bundle(rq.release.artifacts); !r) {
    return fail(bundle(std::move(r).error()));
  }
  const auto game_paks = std::count_if(
      rq.release.artifacts.begin(), rq.release.artifacts.end(),
      [](const content_v2::Artifact& a) { return a.targetId == TargetId::GamePak; });
  GamePakPlan plan;
  for (const auto& a : rq.release.artifacts) {
    if (a.targetId == TargetId::GamePak) plan.artifact = &a;
  }
  if (rq.release.artifacts.size() != 4 || game_paks != 1 || plan.artifact == nullptr ||
      plan.artifact->representation.kind != content_v2::RepresentationKind::SparseV1) {
    return fail(TargetPreparationError::bundle_incomplete());
  }

  auto stage = install::game_pak_stage_path(root, rq.release);
  if (!stage) return fail(bundle(std::move(stage).error()));
  plan.stage = std::move(stage.value());
  plan.path = install::managed_target_path(root, TargetId::GamePak);
  std::map<TargetId, std::string> blob_paths;
  for (const auto& [t, b] : rq.blobs) {
    blob_paths[t] = b.path;
    plan.blob_paths.push_back(b.path);
  }
  if (auto r = install::check_prepared_blob_paths(blob_paths, root); !r) {
    return fail(std::move(r).error());
  }
  auto repair = install::repair_source_paths(rq.repair_source_root);
  if (!repair) return fail(std::move(repair).error());
  auto conflicts = install::check_repair_source_conflicts(repair.value(), root, plan.blob_paths);
  if (!conflicts) return fail(std::move(conflicts).error());
  plan.repair_path = std::move(conflicts.value());

  auto game_pak = prepare_game_pak(rq, root, plan);
  if (!game_pak) return fail(std::move(game_pak).error());

  auto journal = prepare_install_journal(rq.release, root, rq.blobs, std::move(launch_lock),
                                         std::move(game_pak.value()), *rq.checks, rq.progress);
  if (!journal) return fail(bundle(std::move(journal).error()));
  // The last point at which a stop is honoured: from the marker on, the installation runs through.
  if (rq.progress.cancel_requested()) return fail(TargetPreparationError::cancelled());

  auto installed = install_prepared_targets(rq.release, root, std::move(journal.value()),
                                            rq.receipt_path, *rq.checks, rq.progress);
  if (!installed) return err(PreparationError(std::move(installed).error()));
  return PreparationOutcome{installed->marker_cleanup_pending};
}

}  // namespace qelvo::update
