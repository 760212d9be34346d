#include "launcher-core/update/install_journal.hpp"

#include <optional>
#include <vector>

#include "launcher-core/assessment/receipt.hpp"
#include "launcher-core/install/client_layout.hpp"
#include "launcher-core/install/game_pak_receipt.hpp"
#include "launcher-core/install/install_marker.hpp"
#include "launcher-core/install/install_pass.hpp"
#include "launcher-core/install/managed_targets.hpp"
#include "launcher-core/install/marker_file.hpp"
#include "launcher-core/install/release_bundle.hpp"
#include "launcher-core/install/stage_copy.hpp"
#include "launcher-core/update/hook_points.hpp"
#include "platform/os/disk_space.hpp"

namespace qelvo::update {
namespace {

using files::TargetId;
using install::PreparedTarget;

constexpr TargetId kSmallTargets[] = {TargetId::ClientCompact, TargetId::CryRenderD3d10,
                                      TargetId::CrySystem};

// The marker is still absent: a plain file there is an unfinished update; a folder or link there,
// or a failed look, is a storage error.
Status<ClientUpdateError> no_marker(const std::string& root) {
  auto present = install::install_marker_present(root);
  if (!present) return err(std::move(present).error());
  if (present.value()) {
    return err(ClientUpdateError::unfinished_update_exists(install::install_marker_path(root)));
  }
  return ok_unit;
}

std::map<TargetId, std::string> blob_paths(const BlobMap& blobs) {
  std::map<TargetId, std::string> out;
  for (const auto& [t, b] : blobs) out[t] = b.path;
  return out;
}

// Where one small target stands: its final file matches (held in `in_place`), the stage beside it
// matches (held in `staged`), or neither, and it needs a stage copy.
struct SmallTarget {
  const content_v2::Artifact* artifact = nullptr;
  std::string stage;
  std::optional<install::VerifiedTargetFile> in_place;
  std::optional<install::VerifiedTargetFile> staged;
};

Result<SmallTarget, ClientUpdateError> look_at_small_target(
    const content_v2::VerifiedRelease& release, const std::string& root, TargetId t,
    install::TargetChecks& checks, const install::ProgressSink& progress) {
  auto artifact = install::find_release_artifact(release.artifacts, t);
  if (!artifact) return err(std::move(artifact).error());
  SmallTarget out;
  out.artifact = artifact.value();
  out.stage = install::managed_stage_path(root, t, release.manifestSha256);
  auto in_place = checks.verify_target_file(t, install::managed_target_path(root, t),
                                            out.artifact->final, progress);
  if (!in_place) return err(std::move(in_place).error());
  out.in_place = std::move(in_place.value());
  if (out.in_place) return out;
  auto staged = checks.verify_target_file(t, out.stage, out.artifact->final, progress);
  if (!staged) return err(std::move(staged).error());
  out.staged = std::move(staged.value());
  return out;
}

}  // namespace

Result<std::uint64_t, ClientUpdateError> measure_small_target_staging(
    const content_v2::VerifiedRelease& release, const std::string& client_root,
    install::TargetChecks& checks, const install::ProgressSink& progress) {
  std::uint64_t need = 0;
  for (TargetId t : kSmallTargets) {
    auto looked = look_at_small_target(release, client_root, t, checks, progress);
    if (!looked) return err(std::move(looked).error());
    if (looked->staged) continue;
    if (auto r = install::remove_stale_stage(looked->stage); !r) return err(std::move(r).error());
    if (looked->in_place) continue;
    if (__builtin_add_overflow(need, looked->artifact->final.size, &need)) {
      return err(ClientUpdateError::size_overflow());
    }
  }
  return need;
}

Result<PreparedInstall, ClientUpdateError> prepare_install_journal(
    const content_v2::VerifiedRelease& release, const std::string& client_root,
    const BlobMap& blobs, locks::LockFileGuard launch_lock, PreparedTarget game_pak,
    install::TargetChecks& checks, const install::ProgressSink& progress) {
  auto layout = install::open_client_layout(client_root);
  if (!layout) return err(std::move(layout).error());
  const std::string& root = layout->root;
  if (auto r = install::check_sparse_bundle(release.artifacts); !r) return err(std::move(r).error());
  if (auto r = no_marker(root); !r) return err(std::move(r).error());
  if (auto r = install::check_blob_paths_outside_client(blob_paths(blobs), root); !r) {
    return err(std::move(r).error());
  }

  PreparedInstall out;
  std::vector<std::string> stale_stages;
  std::vector<TargetId> copies;
  std::uint64_t need = 0;
  for (TargetId t : kSmallTargets) {
    auto looked = look_at_small_target(release, root, t, checks, progress);
    if (!looked) return err(std::move(looked).error());
    if (looked->in_place) {
      out.targets[t] = PreparedTarget{PreparedTarget::Kind::Held, std::move(*looked->in_place)};
      stale_stages.push_back(looked->stage);
    } else if (looked->staged) {
      out.targets[t] = PreparedTarget{PreparedTarget::Kind::Stage, std::move(*looked->staged)};
    } else {
      if (__builtin_add_overflow(need, looked->artifact->final.size, &need)) {
        return err(ClientUpdateError::size_overflow());
      }
      copies.push_back(t);
    }
  }

  if (need > 0) {
    auto have = platform::available_bytes(root);
    if (!have) return err(ClientUpdateError::io(have.error()));
    if (*have < need) {
      for (const std::string& stage : stale_stages) {
        if (auto r = install::remove_stale_stage(stage); !r) return err(std::move(r).error());
      }
      have = platform::available_bytes(root);
      if (!have) return err(ClientUpdateError::io(have.error()));
      if (*have < need) return err(ClientUpdateError::insufficient_space(need, *have));
    }
  }

  for (TargetId t : copies) {
    auto blob = blobs.find(t);
    if (blob == blobs.end()) return err(ClientUpdateError::full_file_unavailable(t));
    auto artifact = install::find_release_artifact(release.artifacts, t);
    if (!artifact) return err(std::move(artifact).error());
    auto stage = install::open_target_stage(root, release.manifestSha256, *artifact.value(),
                                            blob->second, checks, progress);
    if (!stage) return err(std::move(stage).error());
    out.targets[t] = PreparedTarget{PreparedTarget::Kind::Stage, std::move(stage.value())};
  }
  out.targets[TargetId::GamePak] = std::move(game_pak);

  auto marker = install::build_install_marker(release, root);
  if (!marker) return err(std::move(marker).error());
  auto bytes = install::serialize_install_marker(marker.value());
  if (!bytes) return err(std::move(bytes).error());
  out.marker = std::move(bytes.value());
  out.launch_lock = std::move(launch_lock);
  return out;
}

Result<InstallOutcome, ClientUpdateError> install_prepared_targets(
    const content_v2::VerifiedRelease& release, const std::string& client_root,
    PreparedInstall prepared, const std::string& receipt_path, install::TargetChecks& checks,
    const install::ProgressSink& progress) {
  locks::LockFileGuard launch_lock = std::move(prepared.launch_lock);
  auto layout = install::open_client_layout(client_root);
  if (!layout) return err(std::move(layout).error());
  const std::string& root = layout->root;

  bool any_staged = false;
  for (TargetId t : files::kTargetIds) {
    auto entry = prepared.targets.find(t);
    if (entry == prepared.targets.end()) return err(ClientUpdateError::prepared_target_missing(t));
    if (auto r = install::install_staged_target(entry->second.file, checks, progress); !r) {
      return err(std::move(r).error());
    }
    any_staged = any_staged || entry->second.kind == PreparedTarget::Kind::Stage;
  }

  InstallOutcome outcome;
  install::VerifiedTargets installed;
  if (!any_staged) {
    for (auto& [t, entry] : prepared.targets) installed[t] = std::move(entry.file);
  } else {
    auto written = install::write_install_marker(release, root);
    if (!written) return err(std::move(written).error());
    if (written.value() != prepared.marker) {
      return err(ClientUpdateError::marker_invalid("install marker changed while it was written"));
    }
    hook_points::after_install_marker();
    auto verified = install::verify_fixed_targets(root, prepared.targets, checks, progress);
    if (!verified) return err(std::move(verified).error());
    installed = std::move(verified.value());
    if (!install::remove_install_marker(install::install_marker_path(root), written.value())) {
      outcome.marker_cleanup_pending = true;
    }
  }

  const install::VerifiedClient record{root, install::ReleaseBinding::of(release),
                                       std::move(installed), {}, {}};
  if (!install::record_game_pak_receipt(record, release, root, receipt_path, checks)) {
    (void)assessment::discard_file(receipt_path);
  }
  launch_lock.release();
  return outcome;
}

}  // namespace qelvo::update
