// The installed-release route: a client that is exactly an older accepted release is graded by the
// difference between that release and the required one.
#include <algorithm>
#include <array>

#include "launcher-core/assessment/compare_steps.hpp"
#include "launcher-core/assessment/release_target_check.hpp"
#include "launcher-core/assessment/repair_route.hpp"
#include "launcher-core/install/client_layout.hpp"
#include "launcher-core/install/managed_targets.hpp"
#include "launcher-core/install/marker_file.hpp"
#include "launcher-core/install/release_bundle.hpp"
#include "launcher-core/install/repair_location.hpp"

namespace qelvo::assessment::compare_steps {
namespace {

using content_v2::Artifact;
using content_v2::VerifiedRelease;

ClientAssessmentError update_error(install::ClientUpdateError e) {
  return ClientAssessmentError::client_update(std::move(e));
}

// The final identity of `t` in `release` (the bundle check has run: exactly one artifact).
const FileIdentity& final_of(const VerifiedRelease& release, TargetId t) {
  return (*install::find_release_artifact(release.artifacts, t))->final;
}

Result<AssessmentVerdict, ClientAssessmentError> decide(const VerifiedRelease& required,
                                                        const VerifiedRelease& installed,
                                                        const ClientLocation& location,
                                                        const std::string& root,
                                                        const install::ProgressSink& progress) {
  using V = AssessmentVerdict;
  const auto repair_error = [](install::TargetPreparationError e) {
    return ClientAssessmentError::target_preparation(std::move(e));
  };
  if (std::all_of(install::kTargetIds.begin(), install::kTargetIds.end(), [&](TargetId t) {
        return file_identity_eq(final_of(required, t), final_of(installed, t));
      })) {
    return V::Ready;
  }
  const Artifact& game = **install::find_release_artifact(required.artifacts, TargetId::GamePak);
  if (game.representation.kind != content_v2::RepresentationKind::SparseV1) {
    return err(update_error(install::ClientUpdateError::wrong_delivery_method(TargetId::GamePak)));
  }
  const FileIdentity& installed_game = final_of(installed, TargetId::GamePak);
  if (file_identity_eq(installed_game, game.final) ||
      find_direct_update_base(required, installed_game)) {
    if (auto r = install::check_repair_source_paths(root, location.repair_source_base); !r) {
      return err(repair_error(std::move(r).error()));
    }
    return V::UpdateAvailable;
  }
  if (file_identity_eq(installed_game, game.representation.base)) {
    if (auto r = install::inspect_repair_source(root, location.repair_source_base); !r) {
      return err(repair_error(std::move(r).error()));
    }
    return V::UpdateAvailable;
  }
  auto route = check_repair_route(required, root, location.repair_source_base, progress);
  if (!route) return err(repair_error(std::move(route).error()));
  return *route ? V::UpdateAvailable : V::UnsupportedFiles;
}

}  // namespace

Result<std::optional<ClientAssessment>, ClientAssessmentError> compare_installed(
    const VerifiedRelease& required, const VerifiedRelease& installed,
    const ClientLocation& location, const install::ProgressSink& progress) {
  if (auto running = running_client_error()) return err(std::move(*running));
  auto layout = install::open_client_layout(location.client_root);
  if (!layout) return err(update_error(std::move(layout).error()));
  const std::string root = layout->root;
  if (auto none = install::ensure_no_install_marker(root); !none) {
    return err(ClientAssessmentError::from_unfinished_install(std::move(none).error()));
  }
  if (auto bundle = install::check_sparse_bundle(installed.artifacts); !bundle) {
    return err(update_error(std::move(bundle).error()));
  }

  install::VerifiedTargets held;
  for (TargetId t : install::kTargetIds) {
    auto artifact = install::find_release_artifact(installed.artifacts, t);
    if (!artifact) return err(update_error(std::move(artifact).error()));
    const std::array<FileIdentity, 1> candidates{(*artifact)->final};
    auto match = check_target_against_release(installed, root, location.receipt_path, t,
                                              install::managed_target_path(root, t), candidates,
                                              progress);
    if (!match) return err(update_error(std::move(match).error()));
    if (!match->matched()) {
      if (auto refused = guard_error(root)) return err(std::move(*refused));
      return std::optional<ClientAssessment>();
    }
    held.emplace(t, std::move(*match->file));
  }

  if (auto refused = guard_error(root)) return err(std::move(*refused));
  if (auto unchanged = recheck_held_targets(held); !unchanged) {
    return err(update_error(std::move(unchanged).error()));
  }
  if (auto refused = guard_error(root)) return err(std::move(*refused));
  if (auto bundle = install::check_sparse_bundle(required.artifacts); !bundle) {
    return err(update_error(std::move(bundle).error()));
  }
  if (auto bundle = install::check_sparse_bundle(installed.artifacts); !bundle) {
    return err(update_error(std::move(bundle).error()));
  }

  auto decided = decide(required, installed, location, root, progress);
  if (!decided) return err(std::move(decided).error());
  if (auto refused = guard_error(root)) return err(std::move(*refused));
  if (*decided != AssessmentVerdict::UnsupportedFiles) {
    if (auto unchanged = recheck_held_targets(held); !unchanged) {
      return err(update_error(std::move(unchanged).error()));
    }
  }
  if (auto refused = guard_error(root)) return err(std::move(*refused));
  return std::optional<ClientAssessment>(plan_from_held(required, *decided, std::move(held)));
}

}  // namespace qelvo::assessment::compare_steps
