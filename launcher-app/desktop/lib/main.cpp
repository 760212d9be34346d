// The launcher program: panic hook, configuration, setup step (LauncherRuntime), then the window.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include "desktop/lib/panic_log.hpp"
#include "desktop/lib/startup.hpp"
#include "desktop/lib/work_ahead.hpp"
#include "desktop/runtime/process_end.hpp"
#include "desktop/runtime/runtime_backend.hpp"
#include "desktop/shell/assets.hpp"
#include "desktop/shell/shell.hpp"
#include "desktop/shell/startup_trace.hpp"
#include "launcher-core/session/secret_service_entry.hpp"
#include "platform/os/standard_descriptors.hpp"

namespace {

using namespace qelvo;

// Runs the window until it closes; answers the shell's exit code, or the code a command asked the
// process to end with (the hand-over to the launcher updater), which closes the window.
int run_window(runtime::LauncherRuntime& rt, const shell::ShellOptions& base) {
  runtime::RuntimeBackend backend(rt);
  shell::ShellOptions options = base;
  options.data_dir = rt.fixed.data_dir;
  options.decorations = rt.fixed.startup_window_decorations;
  std::atomic<shell::WindowControl*> window{nullptr};
  std::atomic<int> requested_exit{-1};
  options.setup = [&window](shell::WindowControl& control) { window.store(&control); };
  rt.exit_request.set_handler([&window, &requested_exit](int exit_code) {
    requested_exit.store(exit_code);
    if (shell::WindowControl* control = window.load()) control->close();
  });
  // The page's first command that reaches the keyring (`initialize`) comes only once the page has
  // loaded; the keyring connection is made meanwhile.
  // A keyring that does not answer must not hold the exit.
  launcher::WorkAhead keyring([] { session::connect_secret_service_ahead(); });
  auto ran = shell::run_shell(options, backend);
  keyring.settle();
  if (!ran) {
    // The panic ends the process without dropping the runtime.
    rt.wipe_session_secret();
    launcher::panic("failed to run Velmoran Corvane launcher: " + ran.error());
  }
  const int code = requested_exit.load() >= 0 ? requested_exit.load() : *ran;
  // A client update still preparing its files stops at its next chunk and removes its stage;
  // other commands still running (a network request, say) are not waited for long, nor is a game
  // that still runs: the process ends.
  runtime::end_after_window(rt, backend, code, [](int exit_code) { std::_Exit(exit_code); });
  rt.exit_request.set_handler(nullptr);
  return code;
}

}  // namespace

int main() {
  // A standard descriptor the launcher was started without is taken by /dev/null before anything
  // opens a file: otherwise the next file opened (the instance lock, say) would take its number
  // and receive what is written to standard error.
  platform::open_missing_standard_descriptors();
  // A write to a pipe nobody reads any more (standard error of a closed terminal, a browser that
  // ended) fails with EPIPE instead of ending the launcher; programs it starts get the default
  // action back.
  ::signal(SIGPIPE, SIG_IGN);
  shell::trace_startup("main");
  launcher::install_panic_hook(launcher::panic_log_folder());

  shell::ShellOptions options;
  if (auto stop = launcher::build_on_large_stack([&options] {
        options.assets = &shell::launcher_ui_assets();
        options.icons = &shell::launcher_icon_assets();
      })) {
    return *stop;
  }

  auto setup = launcher::run_setup_step(launcher::launcher_build_values());
  if (!setup) {
    std::fflush(nullptr);
    return setup.error();
  }
  std::unique_ptr<runtime::LauncherRuntime> rt = std::move(*setup);
  shell::trace_startup("runtime-ready");
  const int code = run_window(*rt, options);
  rt.reset();
  return code;
}
