#include "desktop/runtime/build_runtime.hpp"

#include <utility>

#include "desktop/runtime/flows/launcher_update_runtime.hpp"
#include "desktop/runtime/startup_paths.hpp"
#include "desktop/runtime/state/identity.hpp"
#include "launcher-core/files/digest_text.hpp"
#include "launcher-core/files/safe_paths.hpp"
#include "launcher-core/launch/client_executable.hpp"
#include "launcher-core/locks/lock_files.hpp"
#include "launcher-core/session/secret_service_entry.hpp"
#include "platform/os/known_folders.hpp"

namespace qelvo::runtime {

void init_client_selection(RuntimeState& state, const LauncherConfig& config,
                           std::string_view catalog_text) {
  if (!config.client_root) {
    set_client_selection(state, false, false);
    return;
  }
  const bool verified = launch::verify_client_executable(*config.client_root, catalog_text).ok();
  set_client_selection(state, true, verified);
}

Result<std::unique_ptr<LauncherRuntime>, StartupStop> build_launcher_runtime(
    const RuntimeBuildValues& values) {
  auto failed = [](std::string text) { return err(StartupStop::failed(std::move(text))); };
  RuntimeFixed fixed;
  StartupHolds holds;

  // The data and runtime directories under the local application data folder.
  auto local = local_app_data_folder();
  if (!local) return failed(std::string("unknown path"));
  const std::string data_path = files::join_path(*local, kAppIdentifier);
  const std::string runtime_path = files::join_path(*local, kRuntimeFolderName);

  auto runtime_dir = ensure_directory(runtime_path);
  if (!runtime_dir) return failed(runtime_dir.error().text());
  auto data_dir = ensure_directory(data_path);
  if (!data_dir) return failed(data_dir.error().text());

  const std::string settings_path = files::join_path(*data_dir, settings::kSettingsFileName);
  auto config = settings::load_settings(settings_path, values.settings);
  if (!config) return failed(config.error().text());

  auto base = url::parse(config->api_base_url);
  if (!base) return failed(std::string(base.error().text()));
  api::ApiClientOptions api_options;
  api_options.trusted_roots = values.trusted_roots;
  auto client = api::new_api_client(std::move(*base), api_options);
  if (!client) return failed(client.error().text());

  if (!values.supported_client_download_url.empty()) {
    auto link = validate_supported_client_download_url(values.supported_client_download_url,
                                                       values.supported_client_download_host);
    if (!link) return failed(link.error().text());
    fixed.supported_client_download = std::move(*link);
  }

  auto content_key = content_v2::load_content_trust_key(values.content_public_key);
  if (!content_key) return failed(content_key.error().text());
  fixed.content_trust_key = std::move(*content_key);

  fixed.content_pin_path = files::join_path(*data_dir, "content-v2-pin.json");
  fixed.updater_error_report_path = selfupdate::updater_error_file(*data_dir);

  auto exe = platform::current_executable();
  if (!exe) return failed(exe.error().text());
  fixed.launcher_executable = *exe;
  auto parts = files::split_parent(*exe);
  if (!parts) return failed(std::string("launcher executable directory is unavailable"));
  fixed.install_dir = parts->parent;

  // This shell keeps its resources inside the executable, so only the install directory
  // is searched.
  fixed.launch_paths.ticket_bootstrap =
      locate_helper_executable(std::nullopt, fixed.install_dir, "qelvo-ticket-bootstrap.exe");
  fixed.launch_paths.splash_helper =
      locate_helper_executable(std::nullopt, fixed.install_dir, "qelvo-splash-helper");
  fixed.updater_executable =
      locate_helper_executable(std::nullopt, fixed.install_dir, "qelvo-launcher-updater.exe");

  fixed.data_dir = *data_dir;
  fixed.launch_paths.data_dir = *data_dir;
  fixed.launch_paths.runtime_dir = *runtime_dir;

  auto instance = locks::take_instance_lock(*runtime_dir);
  if (!instance) {
    if (instance.error().kind == locks::LockError::Kind::AlreadyRunning) {
      return err(StartupStop{StartupStop::Kind::AlreadyRunning, instance.error().text(), 2});
    }
    return failed(instance.error().text());
  }
  holds.instance_lock = std::move(*instance);

  // The update key, the start-up recovery, the updater's report, the clean-up, the first state.
  auto update =
      run_launcher_update_start_up(fixed.install_dir, fixed.data_dir, values.update_public_key);
  if (!update) return err(std::move(update).error());
  fixed.update_public_key = std::move(update->key);
  holds.startup_update_lock = std::move(update->lock);

  RuntimeState state = initial_runtime_state();
  init_client_selection(state, *config, values.baseline_catalog);

  fixed.api_client = std::make_shared<const api::ApiClient>(std::move(*client));
  auto credentials = session::retained_session_entry();
  if (!credentials) return failed(credentials.error().text());
  fixed.credential_store = std::move(*credentials);

  fixed.settings_path = settings_path;
  fixed.update_pin_path = selfupdate::update_pin_path(*data_dir);
  fixed.blob_cache_dir = files::join_path(*data_dir, "content-v2");
  fixed.verification_receipt_path = files::join_path(*data_dir, "game-pak-verification-v1.json");
  fixed.startup_window_decorations = config->window_decorations;
  fixed.site_base_url = "https://" + values.site_host;
  fixed.baseline_catalog = values.baseline_catalog;

  auto rt = std::make_unique<LauncherRuntime>(std::move(fixed), std::move(holds));
  {
    auto s = rt->state.lock();
    s->runtime_state = std::move(state);
    s->config = std::move(*config);
  }
  {
    auto record = rt->launcher_update.lock();
    record->state = std::move(update->initial_state);
    record->pending.reset();
  }
  return rt;
}

}  // namespace qelvo::runtime
