#include "desktop/runtime/client_flows.hpp"

#include "desktop/runtime/guard.hpp"
#include "launcher-core/content_v2/fetch.hpp"

namespace qelvo::runtime {

Result<ReleaseFacts, ReleaseFetchFailure> fetch_signed_release(LauncherRuntime& runtime,
                                                               const SecretString& access_token) {
  const content_v2::ContentFetchContext context{*runtime.api_client, runtime.content_trust_key,
                                                runtime.content_pin_path, runtime.baseline_catalog,
                                                content_v2::ClientPlatform::Windows};
  auto release = content_v2::fetch_signed_manifest(context, access_token);
  if (!release) {
    const content_v2::ContentMetadataError& e = release.error();
    std::optional<api::ApiError::Kind> api_kind;
    if (e.kind() == content_v2::ContentMetadataError::Kind::Api) api_kind = e.api_error().kind();
    return err(ReleaseFetchFailure{e.text(), api_kind});
  }
  return ReleaseFacts{release->sequence, release->manifestSha256,
                      release->platform == content_v2::ClientPlatform::LinuxProton
                          ? ReleasePlatform::LinuxProton
                          : ReleasePlatform::Windows,
                      release->contentReleaseId};
}

Result<AssessmentVerdict, std::string> assess_client(LauncherRuntime& /*runtime*/,
                                                     const std::string& /*client_root*/,
                                                     const ReleaseFacts& /*release*/) {
  return err(std::string("the selected client cannot be assessed by this build"));
}

std::optional<std::string> recover_client(LauncherRuntime& /*runtime*/) {
  // No install of this build leaves an install marker behind, so nothing is pending.
  return std::nullopt;
}

CommandResult run_managed_update(LauncherRuntime& runtime) {
  {
    auto s = runtime.state.lock();
    if (auto refused = status_guard(s->runtime_state)) {
      return err(std::string(guard_error_text(*refused)));
    }
  }
  if (auto recovery = recover_client(runtime)) return err(std::move(*recovery));
  // An update is permitted only after an assessment found changes; no assessment of this build
  // grants it.
  return err(std::string(guard_error_text(RuntimeGuardError::UpdateNotNeeded)));
}

CommandResult run_play(LauncherRuntime& runtime) {
  const std::string not_ready(guard_error_text(RuntimeGuardError::PlayNotReady));
  auto operation = runtime.client_operation_lock.try_acquire();
  if (!operation) return err(not_ready);
  RuntimeState probe;
  {
    auto s = runtime.state.lock();
    probe = s->runtime_state;
  }
  // Play is granted only by an assessment that found the client ready; no assessment of this
  // build grants it, so the guard refuses.
  (void)begin_play(probe);
  return err(not_ready);
}

}  // namespace qelvo::runtime
