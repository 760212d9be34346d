#include "launcher-core/selfupdate/check.hpp"

#include "launcher-core/api/signed_files.hpp"
#include "launcher-core/selfupdate/error_report.hpp"
#include "launcher-core/selfupdate/pin.hpp"
#include "launcher-core/selfupdate/signed_manifest.hpp"
#include "launcher-core/selfupdate/version.hpp"

namespace qelvo::selfupdate {
namespace {

api::SignedFileResult fetch(const api::ApiClient& api, const api::SignedFileSpec& file) {
  auto url = api::api_endpoint_url(api.base_url(), file.path);
  if (!url) return err(std::move(url).error());
  return api::with_one_repeat([&] {
    return api::get_signed_file(api, url->serialized, file.content_type, file.size_limit,
                                file.absent_allowed, file.operation);
  });
}

}  // namespace

LauncherUpdateCheckOutcome run_launcher_update_check(const api::ApiClient& api,
                                                     const LauncherUpdateTrustKey& key,
                                                     const std::string& pin_path,
                                                     const std::string& current_version) {
  const auto failed = [&](std::string message) {
    return LauncherUpdateCheckOutcome{
        LauncherUpdateState::check_failed(current_version, std::move(message)), std::nullopt};
  };
  auto manifest = fetch(api, api::kUpdateManifestFile);
  if (!manifest) return failed(manifest.error().text());
  if (!manifest->has_value()) return failed(std::string(kNoReleaseMessage));
  auto signature = fetch(api, api::kUpdateSignatureFile);
  if (!signature) return failed(signature.error().text());
  if (!signature->has_value()) {  // a 404 of the signature is an error like any other status
    return failed(api::returned_http(api::kUpdateSignatureFile.operation, 404).text());
  }

  auto verified = verify_launcher_update_manifest(key, **manifest, **signature);
  if (!verified) return failed(verified.error().text());
  const LauncherUpdateRelease& release = verified->release;
  auto newer = compare_launcher_versions(release.version, current_version);
  if (!newer) return failed(newer.error().text());
  if (!*newer) return {LauncherUpdateState::current(current_version), std::nullopt};
  if (auto pinned = check_launcher_update_pin(pin_path, release, key.keySha256); !pinned) {
    return failed(pinned.error().text());
  }
  return {LauncherUpdateState::available(current_version, release), release};
}

LauncherUpdateState check_launcher_update(LauncherUpdateSink& sink,
                                          const LauncherUpdateContext& context) {
  if (context.trust_key == nullptr) return current_launcher_update_state(sink);
  discard_updater_error_report(update_work_dir(context.data_dir));

  const LauncherUpdateState checking = LauncherUpdateState::checking(context.current_version);
  sink.update_record([&](LauncherUpdateRecord& record) {
    record.state = checking;
    record.pending.reset();
  });
  sink.emit_changed(checking);

  LauncherUpdateCheckOutcome outcome = run_launcher_update_check(
      *context.api, *context.trust_key, update_pin_path(context.data_dir), context.current_version);
  sink.update_record([&](LauncherUpdateRecord& record) {
    record.state = outcome.state;
    record.pending = outcome.release;
  });
  sink.emit_changed(outcome.state);
  return outcome.state;
}

}  // namespace qelvo::selfupdate
