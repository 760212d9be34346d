#include "launcher-core/assessment/compare.hpp"

#include "launcher-core/assessment/compare_steps.hpp"
#include "launcher-core/assessment/hook_points.hpp"
#include "launcher-core/assessment/reopen.hpp"
#include "launcher-core/install/marker_file.hpp"

namespace qelvo::assessment {

namespace compare_steps {

std::optional<ClientAssessmentError> running_client_error() {
  if (auto running = hook_points::find_running_client(); !running) {
    return ClientAssessmentError::client_process(running.error());
  }
  return std::nullopt;
}

std::optional<ClientAssessmentError> guard_error(const std::string& root) {
  if (auto none = install::ensure_no_install_marker(root); !none) {
    return ClientAssessmentError::from_unfinished_install(std::move(none).error());
  }
  return running_client_error();
}

ClientAssessment plan_from_held(const content_v2::VerifiedRelease& release,
                                AssessmentVerdict verdict, install::VerifiedTargets held) {
  std::optional<install::VerifiedTargetFile> game_archive;
  if (auto it = held.find(TargetId::GamePak); it != held.end()) {
    game_archive = std::move(it->second);
  }
  held.clear();
  return plan_target_blobs(release, verdict, std::move(game_archive));
}

}  // namespace compare_steps

Status<install::ClientUpdateError> recheck_held_targets(const install::VerifiedTargets& held) {
  for (const auto& [target, file] : held) {
    if (auto unchanged = reopen_unchanged_file(file); !unchanged) return unchanged;
  }
  return ok_unit;
}

Result<ClientAssessment, ClientAssessmentError> compare_client_targets(
    const content_v2::VerifiedRelease& required,
    const std::optional<content_v2::VerifiedRelease>& installed, const ClientLocation& location,
    std::string_view catalog_text, const install::ProgressSink& progress) {
  if (installed && installed->sequence < required.sequence &&
      installed->platform == required.platform) {
    auto decided = compare_steps::compare_installed(required, *installed, location, progress);
    if (!decided) return err(std::move(decided).error());
    if (*decided) return std::move(**decided);
  }
  return compare_steps::compare_general(required, location, catalog_text, progress);
}

}  // namespace qelvo::assessment
