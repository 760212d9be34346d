#include "launcher-core/assessment/scan.hpp"

#include <array>

#include "launcher-core/assessment/release_target_check.hpp"
#include "launcher-core/assessment/verification_checks.hpp"
#include "launcher-core/install/client_checks.hpp"
#include "launcher-core/install/client_layout.hpp"
#include "launcher-core/install/managed_targets.hpp"
#include "launcher-core/install/marker_file.hpp"
#include "launcher-core/install/release_bundle.hpp"

namespace qelvo::assessment {
namespace {

Result<install::VerifiedClient, ClientAssessmentError> scan_targets(
    const content_v2::VerifiedRelease& required, const std::string& client_root,
    locks::LockFileGuard& launch_lock, const std::string& receipt_path,
    const install::ProgressSink& progress) {
  auto layout = install::open_client_layout(client_root);
  if (!layout) return err(ClientAssessmentError::client_update(std::move(layout).error()));
  const std::string root = layout->root;
  const auto marker_error = [&]() -> std::optional<ClientAssessmentError> {
    if (auto none = install::ensure_no_install_marker(root); !none) {
      return ClientAssessmentError::from_unfinished_install(std::move(none).error());
    }
    return std::nullopt;
  };
  if (auto marker = marker_error()) return err(std::move(*marker));
  if (auto bundle = install::check_sparse_bundle(required.artifacts); !bundle) {
    return err(ClientAssessmentError::client_update(std::move(bundle).error()));
  }

  install::VerifiedClient record;
  for (TargetId t : install::kTargetIds) {
    auto artifact = install::find_release_artifact(required.artifacts, t);
    if (!artifact) return err(ClientAssessmentError::client_update(std::move(artifact).error()));
    const std::array<FileIdentity, 1> candidates{(*artifact)->final};
    auto match = check_target_against_release(required, root, receipt_path, t,
                                              install::managed_target_path(root, t), candidates,
                                              progress);
    if (!match || !match->matched()) {
      if (auto marker = marker_error()) return err(std::move(*marker));
      if (!match) return err(ClientAssessmentError::client_update(std::move(match).error()));
      return err(ClientAssessmentError::installed_target_mismatch(t));
    }
    record.targets.emplace(t, std::move(*match->file));
  }
  record.client_root = root;
  record.binding = install::ReleaseBinding::of(required);
  record.launch_lock = std::move(launch_lock);
  if (auto unchanged = install::check_client_unchanged(record, verification_checks()); !unchanged) {
    install::ClientChangedError changed = std::move(unchanged).error();
    if (changed.kind == install::ClientChangedError::Kind::UnfinishedInstall && changed.unfinished) {
      return err(ClientAssessmentError::from_unfinished_install(std::move(*changed.unfinished)));
    }
    return err(ClientAssessmentError::client_update(std::move(*changed.client_update)));
  }
  return record;
}

}  // namespace

Result<install::VerifiedClient, ClientAssessmentError> scan_client_job(
    const content_v2::VerifiedRelease& required, const std::string& client_root,
    locks::LockFileGuard launch_lock, const std::string& receipt_path,
    const VerificationProgressSink& events, const VerificationStepForward& forward) {
  VerificationProgressContext progress(events, forward);
  auto scanned = scan_targets(required, client_root, launch_lock, receipt_path, progress.sink());
  // On failure the lock is released here (whether it was still ours or inside the dropped record).
  launch_lock.release();
  return scanned;
}

}  // namespace qelvo::assessment
