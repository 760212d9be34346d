// Building LauncherRuntime at start-up: folders, settings, the API client, the trust keys, the
// helper programs, the single-instance lock, the launcher-update start-up steps and the first look
// at the selected client folder.
#pragma once

#include <memory>
#include <string>

#include "desktop/runtime/record/runtime.hpp"
#include "desktop/runtime/record/startup_stop.hpp"
#include "launcher-core/settings/settings.hpp"
#include "platform/base/result.hpp"

namespace qelvo::runtime {

// The build's fixed values; the program passes its generated build constants.
struct RuntimeBuildValues {
  settings::SettingsConstants settings;
  std::string content_public_key;             // two-line Minisign public key text
  std::string update_public_key;              // empty in a build without one
  std::string supported_client_download_url;  // empty in a build without one
  std::string supported_client_download_host;
  std::string site_host;      // host of the service's web site
  std::string trusted_roots;  // the only root certificates (PEM) the API client trusts
  std::string baseline_catalog;
};

// The complete runtime, or why start-up stops (the first step that failed, or the hand-over to the
// recovery updater). Nothing here ends the process.
Result<std::unique_ptr<LauncherRuntime>, StartupStop> build_launcher_runtime(
    const RuntimeBuildValues& values);

// Applies the first client selection to a fresh state.
void init_client_selection(RuntimeState& state, const LauncherConfig& config,
                           std::string_view catalog_text);

}  // namespace qelvo::runtime
