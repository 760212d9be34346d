// qelvo-launcher-driver: the launcher without its window. It starts exactly as the launcher does
// (panic log, setup step, same data folder, failures and exit codes), then reads lines
// "<command> <json-args>" from standard input and runs each as the window would, concurrently.
// It prints one JSON line per answer, {"id":N,"ok":<result>} or {"id":N,"err":"<text>"} (N counts
// input lines from 1), and one per event, {"event":"<name>","payload":<json>}. At the end of its
// input it waits for the running commands and exits 0. A command that asks the process to end (the
// hand-over to the launcher updater) has its answer printed, then the driver ends at once with the
// code asked for.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>

#include "desktop/lib/panic_log.hpp"
#include "desktop/lib/startup.hpp"
#include "desktop/runtime/runtime_backend.hpp"
#include "platform/base/json.hpp"
#include "platform/os/standard_descriptors.hpp"
#include "test_options.hpp"

namespace {

using namespace qelvo;

std::mutex g_out;

void print_line(const std::string& line) {
  std::lock_guard lock(g_out);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::string quoted(const std::string& text) {
  return json::write_compact(json::Value::string(text));
}

}  // namespace

int main() {
  // As the launcher: a standard descriptor it was started without is taken by /dev/null first.
  platform::open_missing_standard_descriptors();
  launcher::install_panic_hook(launcher::panic_log_folder());
  if (auto stop = launcher::build_on_large_stack([] {})) return *stop;
  runtime::RuntimeBuildValues values = launcher::launcher_build_values();
  driver_test_options::apply_build_values(values);
  auto setup = launcher::run_setup_step(values);
  if (!setup) {
    std::fflush(nullptr);
    return setup.error();
  }
  std::unique_ptr<runtime::LauncherRuntime> rt = std::move(*setup);

  {
    std::atomic<int> requested_exit{-1};
    rt->exit_request.set_handler(
        [&requested_exit](int exit_code) { requested_exit.store(exit_code); });
    runtime::RuntimeBackend backend(*rt);
    backend.set_event_sink([](const std::string& name, const std::string& payload) {
      print_line("{\"event\":" + quoted(name) + ",\"payload\":" + payload + "}");
    });

    std::string line;
    unsigned long long id = 0;
    while (std::getline(std::cin, line)) {
      ++id;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      const auto start = line.find_first_not_of(" \t");
      if (start == std::string::npos) continue;
      const auto end = line.find_first_of(" \t", start);
      const std::string command = line.substr(start, end == std::string::npos ? end : end - start);
      // The arguments may hold the password: they go into a wiping buffer, and the line is wiped.
      SecretString args(end == std::string::npos ? std::string_view()
                                                 : std::string_view(line).substr(end + 1));
      wipe_string(line);
      backend.invoke(command, std::move(args), [id, &requested_exit](shell::CommandReply reply) {
        const std::string prefix = "{\"id\":" + std::to_string(id) + ",";
        if (reply.ok) {
          print_line(prefix + "\"ok\":" + reply.body + "}");
        } else {
          print_line(prefix + "\"err\":" + quoted(reply.body) + "}");
        }
        // The process ends here, holding its locks until the operating system releases them.
        // Only the output streams are flushed: the main thread may hold standard input's lock.
        if (const int code = requested_exit.load(); code >= 0) {
          std::fflush(stdout);
          std::fflush(stderr);
          std::_Exit(code);
        }
      });
    }
    backend.wait_idle(std::chrono::hours(24));
    driver_test_options::report_watch_threads(*rt, print_line);
    rt->exit_request.set_handler(nullptr);
  }
  rt.reset();
  return 0;
}
