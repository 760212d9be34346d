#include "desktop/lib/startup.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "build_constants_values.hpp"
#include "desktop/lib/hook_points.hpp"
#include "desktop/lib/panic_log.hpp"
#include "desktop/runtime/startup_paths.hpp"
#include "desktop/runtime/state/identity.hpp"
#include "launcher-core/files/safe_paths.hpp"
#include "platform/base/thread_start.hpp"
#include "platform/os/signal_stack.hpp"

namespace qelvo::launcher {
namespace {

struct ThreadJob {
  const std::function<void()>* build = nullptr;
  bool failed = false;
};

// The thread's body: what escapes the build is recorded as a panic of this thread (the panic log
// and standard error) and marks the job failed.
void* run_job(void* arg) {
  auto* job = static_cast<ThreadJob*>(arg);
  const platform::ThreadSignalStack signal_stack;
  platform::run_guarded(
      [job] {
        hook_points::on_configuration_thread();
        (*job->build)();
      },
      [job](const std::string&) { job->failed = true; });
  return nullptr;
}

}  // namespace

runtime::RuntimeBuildValues launcher_build_values() {
  namespace bv = qelvo::build_values;
  runtime::RuntimeBuildValues v;
  v.settings.production_api_base_url = bv::kApiBaseUrl;
  v.settings.production_login_host = bv::kLoginHost;
  v.settings.retired_api_base_url = bv::kRetiredApiBaseUrl;
  v.settings.retired_login_host = bv::kRetiredLoginHost;
  v.content_public_key = bv::kContentPublicKey;
  v.update_public_key = bv::kUpdatePublicKey;
  v.supported_client_download_url = bv::kSupportedClientDownloadUrl;
  v.supported_client_download_host = bv::kSupportedClientDownloadHost;
  v.site_host = bv::kSiteHost;
  v.trusted_roots = bv::kTrustedRoots;
  v.baseline_catalog = bv::kBaselineCatalog;
  return v;
}

std::optional<std::string> panic_log_folder() {
  // The data folder's own rule: a path that is not valid UTF-8 counts as a folder that cannot be
  // obtained, and the launcher runs without a panic log.
  auto local = runtime::local_app_data_folder();
  if (!local) return std::nullopt;
  return files::join_path(files::join_path(*local, runtime::kRuntimeFolderName), "logs");
}

std::optional<int> build_on_large_stack(const std::function<void()>& build) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8u * 1024u * 1024u);
  ThreadJob job{&build, false};
  pthread_t thread;
  int created = hook_points::before_configuration_thread();
  if (created == 0) created = pthread_create(&thread, &attr, &run_job, &job);
  pthread_attr_destroy(&attr);
  if (created != 0) {
    panic(std::string("unable to create thread with 8MiB stack: ") + std::strerror(created) +
          " (os error " + std::to_string(created) + ")");
  }
  if (const int joined = pthread_join(thread, nullptr); joined != 0) {
    panic(std::string("failed to join the configuration thread: ") + std::strerror(joined));
  }
  if (job.failed) {
    std::fputs("the generated application configuration panicked during creation\n", stderr);
    return 101;
  }
  return std::nullopt;
}

Result<std::unique_ptr<runtime::LauncherRuntime>, int> run_setup_step(
    const runtime::RuntimeBuildValues& values) {
  auto built = runtime::build_launcher_runtime(values);
  if (built) return std::move(*built);
  const runtime::StartupStop& stop = built.error();
  switch (stop.kind) {
    case runtime::StartupStop::Kind::AlreadyRunning:
      std::fputs(stop.text.c_str(), stderr);
      std::fputc('\n', stderr);
      std::fflush(stderr);
      return err(stop.exit_code);
    case runtime::StartupStop::Kind::RecoveryHandedOver:
      return err(stop.exit_code);
    case runtime::StartupStop::Kind::Failed:
      break;
  }
  panic("Failed to setup app: error encountered during setup hook: " + stop.text);
}

}  // namespace qelvo::launcher
