// selfupdate-probe startup --install-dir D --data-dir X --current-version V [--with-key]
//   Runs the launcher's start-up steps and prints one line: "recovery-updater-started", or
//   "state " + the first launcher-update state as JSON. Exit code 0; 101 with the error text on
//   standard error when they fail.
// selfupdate-probe update --install-dir D --data-dir X --current-version V --api-base URL
//                        --ca-file F --key-file K --launcher L --updater U
//   Runs the start-up steps (keeping the update lock), the update check, then (when it found a
//   release) the install, printing "changed <json>" for every "launcher-update-changed" and
//   "progress <n>" for the count of progress events. Ends with exit code 0 after the hand-off to
//   the updater, 1 otherwise.
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>

#include "launcher-core/api/api_client.hpp"
#include "launcher-core/selfupdate/check.hpp"
#include "launcher-core/selfupdate/install.hpp"
#include "launcher-core/selfupdate/startup.hpp"
#include "launcher-core/url/url.hpp"

namespace {

using namespace qelvo;

class PrintingSink : public selfupdate::LauncherUpdateSink {
 public:
  void update_record(
      const std::function<void(selfupdate::LauncherUpdateRecord&)>& change) override {
    std::lock_guard<std::mutex> lock(mutex_);
    change(record_);
  }
  void emit_changed(const selfupdate::LauncherUpdateState& state) override {
    std::cout << "changed " << selfupdate::launcher_update_state_json(state) << std::endl;
  }
  void emit_progress(const selfupdate::DownloadProgress&) override { ++progress_events_; }
  int progress_events() const { return progress_events_; }

 private:
  std::mutex mutex_;
  selfupdate::LauncherUpdateRecord record_;
  int progress_events_ = 0;
};

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

int run_startup(std::map<std::string, std::string>& args) {
  auto started = selfupdate::run_launcher_update_startup(args["--install-dir"], args["--data-dir"],
                                                         args["--current-version"],
                                                         args.count("--with-key") > 0);
  if (!started) {
    std::cerr << started.error().text() << std::endl;
    return 101;
  }
  if (started->recovery_updater_started) {
    std::cout << "recovery-updater-started" << std::endl;
  } else {
    std::cout << "state " << selfupdate::launcher_update_state_json(started->initial_state)
              << std::endl;
  }
  return 0;
}

int run_update(std::map<std::string, std::string>& args) {
  auto base = url::parse(args["--api-base"]);
  if (!base) return 2;
  api::ApiClientOptions options;
  options.trusted_roots = read_text(args["--ca-file"]);
  auto client = api::new_api_client(std::move(*base), options);
  if (!client) return 2;
  auto key = selfupdate::launcher_update_public_key(read_text(args["--key-file"]));
  if (!key || !*key) return 2;

  selfupdate::LauncherUpdateContext context;
  context.api = &*client;
  context.trust_key = &**key;
  context.current_version = args["--current-version"];
  context.data_dir = args["--data-dir"];
  context.install_dir = args["--install-dir"];
  context.launcher_executable = args["--launcher"];
  context.updater_executable = args["--updater"];
  context.process_id = static_cast<std::uint32_t>(::getpid());

  // As in the launcher: the start-up steps first, holding the update lock until the process ends.
  auto started = selfupdate::run_launcher_update_startup(context.install_dir, context.data_dir,
                                                         context.current_version, true);
  if (!started || started->recovery_updater_started) return 1;

  PrintingSink sink;
  sink.update_record(
      [&](selfupdate::LauncherUpdateRecord& record) { record.state = started->initial_state; });
  auto checked = selfupdate::check_launcher_update(sink, context);
  if (checked.kind != selfupdate::LauncherUpdateKind::Available) return 1;
  auto installed = selfupdate::install_pending_launcher_update(sink, context);
  std::cout << "progress " << sink.progress_events() << std::endl;
  if (!installed) {
    std::cout << "refused " << installed.error().text() << std::endl;
    return 1;
  }
  return installed->kind == selfupdate::LauncherUpdateKind::Restarting ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string mode = argv[1];
  std::map<std::string, std::string> args;
  for (int i = 2; i < argc; ++i) {
    std::string flag = argv[i];
    if (flag == "--with-key") {
      args[flag] = "";
    } else if (i + 1 < argc) {
      args[flag] = argv[++i];
    }
  }
  if (mode == "startup") return run_startup(args);
  if (mode == "update") return run_update(args);
  return 2;
}
