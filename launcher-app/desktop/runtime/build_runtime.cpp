#include "desktop/runtime/build_runtime.hpp"

#include <utility>

#include "desktop/runtime/identity.hpp"
#include "desktop/runtime/launcher_update_runtime.hpp"
#include "desktop/runtime/startup_paths.hpp"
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
  auto rt = std::make_unique<LauncherRuntime>();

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
  api_options.ca_file = values.api_ca_file;
  auto client = api::new_api_client(std::move(*base), api_options);
  if (!client) return failed(client.error().text());

  if (!values.supported_client_download_url.empty()) {
    auto link = validate_supported_client_download_url(values.supported_client_download_url,
                                                       values.supported_client_download_host);
    if (!link) return failed(std::move(link).error());
    rt->supported_client_download = std::move(*link);
  }

  auto content_key = content_v2::load_content_trust_key(values.content_public_key);
  if (!content_key) return failed(content_key.error().text());
  rt->content_trust_key = std::move(*content_key);

  rt->content_pin_path = files::join_path(*data_dir, "content-v2-pin.json");
  rt->updater_error_report_path = selfupdate::updater_error_file(*data_dir);

  auto exe = platform::current_executable();
  if (!exe) return failed(exe.error().text());
  rt->launcher_executable = *exe;
  auto parts = files::split_parent(*exe);
  if (!parts) return failed(std::string("launcher executable directory is unavailable"));
  rt->install_dir = parts->parent;

  // This shell keeps its resources inside the executable, so only the install directory
  // is searched.
  rt->launch_paths.ticket_bootstrap =
      locate_helper_executable(std::nullopt, rt->install_dir, "qelvo-ticket-bootstrap.exe");
  rt->launch_paths.splash_helper =
      locate_helper_executable(std::nullopt, rt->install_dir, "qelvo-splash-helper");
  rt->updater_executable =
      locate_helper_executable(std::nullopt, rt->install_dir, "qelvo-launcher-updater.exe");

  rt->data_dir = *data_dir;
  rt->launch_paths.data_dir = *data_dir;
  rt->launch_paths.runtime_dir = *runtime_dir;

  auto instance = locks::take_instance_lock(*runtime_dir);
  if (!instance) {
    if (instance.error().kind == locks::LockError::Kind::AlreadyRunning) {
      return err(StartupStop{StartupStop::Kind::AlreadyRunning, instance.error().text(), 2});
    }
    return failed(instance.error().text());
  }
  rt->instance_lock = std::move(*instance);

  // The update key, the start-up recovery, the updater's report, the clean-up, the first state.
  if (auto started = run_launcher_update_start_up(*rt, values.update_public_key); !started) {
    return err(std::move(started).error());
  }

  RuntimeState state = initial_runtime_state();
  init_client_selection(state, *config, values.baseline_catalog);

  rt->api_client = std::make_shared<const api::ApiClient>(std::move(*client));
  auto credentials = session::retained_session_entry();
  if (!credentials) return failed(credentials.error().text());
  rt->credential_store = std::move(*credentials);

  rt->settings_path = settings_path;
  rt->update_pin_path = selfupdate::update_pin_path(*data_dir);
  rt->blob_cache_dir = files::join_path(*data_dir, "content-v2");
  rt->verification_receipt_path = files::join_path(*data_dir, "game-pak-verification-v1.json");

  rt->startup_window_decorations = config->window_decorations;
  {
    auto s = rt->state.lock();
    s->runtime_state = std::move(state);
    s->config = std::move(*config);
  }
  rt->site_base_url = "https://" + values.site_host;
  rt->baseline_catalog = values.baseline_catalog;
  fill_launcher_update_context(*rt);
  return rt;
}

}  // namespace qelvo::runtime
