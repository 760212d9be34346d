// Start to "visible" and idle memory of the real launcher program against two peers, measured the
// same way in the same run:
//   - a bare page: one heading on a solid background, loaded from a string;
//   - the launcher's own page: the same embedded files on the same app scheme, without the back end
//     (its commands fail at once, and it shows its sign-in view with the failure's text).
// Both peers make their web view with the launcher's own context and settings
// (desktop/shell/web_view_config.hpp). Each program is spawned and its window's pixels are read
// from the display every few milliseconds until the awaited picture shows: for the launcher its
// sign-in view (after the real `initialize` has answered), with the local service set up as
// scripts/run sets it up (demo-service on a free port, named in the launcher's settings); for the
// launcher's page the same view; for the bare page its background with the heading drawn. Then,
// once the memory of the program and of the processes below it (WebKit's web and network
// processes) has settled, its resident and proportional sizes, and the load average. All run with
// QELVO_STARTUP_TRACE=1; the steps they trace are printed as a per-phase table. Last, the
// launcher's processes against the launcher page's, mapping by mapping (last round).
//
// Needs a display, a session bus and an unlocked keyring:
//   scripts/with-test-env build/<preset>/bench/first-paint/first_paint_bench [rounds]
// rounds: default 6, at least 3. Each round runs the three programs once, in the round's
// permutation of their order (6 rounds run each order once); the first half of the rounds starts
// each program on a fresh data folder, the second half on one reused folder. Prints medians with
// their range and the ratios. Build it without sanitizers (the `run` preset).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "mapping_breakdown.hpp"
#include "process_memory.hpp"
#include "round_stats.hpp"
#include "trace_phases.hpp"
#include "x11_window.hpp"

extern char** environ;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

using qelvo::bench::PixelCensus;
using qelvo::bench::Spread;

pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& env,
            const fs::path& out, const fs::path& err = "/dev/null") {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<std::string> a = args, e = env;
  std::vector<char*> argv, envp;
  for (auto& s : a) argv.push_back(s.data());
  for (auto& s : e) envp.push_back(s.data());
  argv.push_back(nullptr);
  envp.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, a[0].c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Waits up to `limit` for the process to end; kills it after that.
void reap(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(20ms);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

struct Program {
  std::string label;
  std::vector<std::string> args;
  bool storage_argument;  // a peer: takes its web view's storage folder as its argument
  std::string title;
  unsigned long colour;  // the colour `visible` counts, if any
  std::function<bool(const PixelCensus&)> visible;
};

// Milliseconds from spawn to three moments; -1 for one that did not come within 60 s. Then the
// settled memory and the steps the program traced.
struct Timings {
  double window = -1;   // the window is mapped
  double light = -1;    // the first picture that is mostly near-white (a light flash)
  double visible = -1;  // the first picture that `visible` accepts
  qelvo::bench::TreeMemory memory;
  double load = -1;  // the 1-minute load average when the memory was read
  std::vector<qelvo::bench::ProcessBreakdown> breakdown;
  std::map<std::string, double> trace;
};

double load_average() {
  double one = -1;
  std::ifstream("/proc/loadavg") >> one;
  return one;
}

double steady_ms() {
  return std::chrono::duration<double, std::milli>(Clock::now().time_since_epoch()).count();
}

Timings one_run(Display* display, const Program& p, const std::vector<std::string>& env,
                const fs::path& out, const fs::path& trace) {
  Timings t;
  const auto start = Clock::now();
  const double spawned = steady_ms();
  const pid_t pid = spawn(p.args, env, out, trace);
  if (pid < 0) return t;
  auto now_ms = [&start] {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  };
  Window window = 0;
  while (Clock::now() - start < 60s) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) return t;
    if (window == 0) {
      window = qelvo::bench::find_window(display, p.title, pid);
      if (window != 0) t.window = now_ms();
    }
    if (window != 0) {
      const PixelCensus c = qelvo::bench::census(display, window, p.colour);
      if (t.light < 0 && c.pixels > 0 && c.light * 2 > c.pixels) t.light = now_ms();
      if (p.visible(c)) {
        t.visible = now_ms();
        break;
      }
    }
    std::this_thread::sleep_for(5ms);
  }
  if (t.visible >= 0) {
    t.memory = qelvo::bench::settled_tree_memory(pid, 2.0, 8.0);
    t.load = load_average();
    t.breakdown = qelvo::bench::tree_breakdown(pid);
  }
  if (window != 0) qelvo::bench::request_close(display, window);
  reap(pid, 15s);
  t.trace = qelvo::bench::read_trace(trace, spawned);
  return t;
}

int ignore_x_errors(Display*, XErrorEvent*) { return 0; }

// The environment of both programs: this one's, with a home and data folder of the run.
std::vector<std::string> environment(const fs::path& home, const fs::path& data) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    if (entry.rfind("HOME=", 0) == 0 || entry.rfind("XDG_DATA_HOME=", 0) == 0 ||
        entry.rfind("NO_AT_BRIDGE=", 0) == 0 || entry.rfind("QELVO_STARTUP_TRACE=", 0) == 0)
      continue;
    env.push_back(entry);
  }
  env.push_back("HOME=" + home.string());
  env.push_back("XDG_DATA_HOME=" + data.string());
  env.push_back("NO_AT_BRIDGE=1");
  env.push_back("QELVO_STARTUP_TRACE=1");
  return env;
}

std::string wait_for_service(const fs::path& out) {
  for (int i = 0; i < 600; ++i) {
    std::ifstream in(out);
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("listening on ", 0) == 0) return line.substr(13);
    }
    std::this_thread::sleep_for(50ms);
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  const char* display_name = std::getenv("DISPLAY");
  if (display_name == nullptr || std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) {
    std::fprintf(stderr, "needs a display and a session bus: scripts/with-test-env %s\n", argv[0]);
    return 2;
  }
  const int runs = argc > 1 ? std::max(3, std::atoi(argv[1])) : 6;
  Display* display = XOpenDisplay(display_name);
  if (display == nullptr) return 2;
  XSetErrorHandler(ignore_x_errors);

  char pattern[] = "/tmp/qelvo-first-paint-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return 1;
  const fs::path root = pattern;
  fs::create_directories(root / "home");

  // The local service exactly as scripts/run starts it, on a free port.
  const std::vector<std::string> base_env = environment(root / "home", root / "service-data");
  const pid_t service = spawn({"/usr/bin/env", "bash", QELVO_DEMO_SERVICE, QELVO_BINARY_DIR,
                               "--port", "0", "--demo-dir", (root / "demo").string()},
                              base_env, root / "service.txt");
  const std::string api = service > 0 ? wait_for_service(root / "service.txt") : std::string();
  if (api.empty()) {
    std::fprintf(stderr, "the local service did not start\n");
    if (service > 0) reap(service, 0ms);
    return 1;
  }

  // The sign-in view: far more than one colour and the card's light button and texts.
  const auto sign_in = [](const PixelCensus& c) { return c.colours > 100 && c.light >= 8000; };
  enum { kLauncher = 0, kBare = 1, kPage = 2, kPrograms = 3 };
  const Program programs[kPrograms] = {
      {"launcher", {QELVO_LAUNCHER_EXE}, false, "Velmoran Corvane", 0, sign_in},
      {"bare page",
       {QELVO_BARE_PAGE},
       true,
       "Bare WebKit page",
       0x2a6f97,
       [](const PixelCensus& c) {
         return c.pixels > 0 && c.matching * 2 > c.pixels && c.light > 100;
       }},
      {"launcher page", {QELVO_LAUNCHER_PAGE}, true, "Launcher page without back end", 0, sign_in},
  };

  // One program's figures over the rounds.
  struct Series {
    std::vector<double> fresh, reused, all, window, rss, pss, load;
    std::map<std::string, std::vector<double>> process_pss;  // by process name
    qelvo::bench::PhaseTable phases;
    int flashes = 0;
  };
  // The launcher against one peer, per round in which both showed.
  struct Ratios {
    std::vector<double> visible, pss, rss, load;
  };
  Series series[kPrograms];
  Ratios ratios[kPrograms];  // [kBare], [kPage]
  std::vector<qelvo::bench::ProcessBreakdown> last[kPrograms];
  int order[kPrograms] = {kLauncher, kBare, kPage};
  for (int i = 0; i < runs; ++i) {
    const bool fresh = i < runs / 2;
    const fs::path round_dir = fresh ? root / ("fresh-" + std::to_string(i)) : root / "reused";
    Timings t[kPrograms];
    std::string order_text;
    for (int k : order) {
      const fs::path data = round_dir / std::to_string(k);
      Program p = programs[k];
      if (k == kLauncher) {
        const fs::path app = data / "com.velmorancorvane.launcher";
        fs::create_directories(app);
        std::ofstream(app / "settings.json") << "{\"apiBaseUrl\": \"" << api << "\"}\n";
      }
      if (p.storage_argument) p.args.push_back((data / "webview").string());
      t[k] = one_run(display, p, environment(root / "home", data), root / "out.txt",
                     root / "trace.txt");
      order_text += order_text.empty() ? p.label : ", " + p.label;
    }
    std::next_permutation(order, order + kPrograms);  // wraps to the first order after the last

    for (int k = 0; k < kPrograms; ++k) {
      const Timings& r = t[k];
      Series& s = series[k];
      if (r.visible < 0) {
        std::fprintf(stderr, "round %d: %s did not show\n", i, programs[k].label.c_str());
        continue;
      }
      (fresh ? s.fresh : s.reused).push_back(r.visible);
      s.all.push_back(r.visible);
      if (r.window >= 0) s.window.push_back(r.window);
      if (r.memory.processes > 0) {
        s.rss.push_back(r.memory.rss_mib);
        s.pss.push_back(r.memory.pss_mib);
        s.load.push_back(r.load);
        std::map<std::string, double> by_name;
        for (const auto& process : r.breakdown) by_name[process.name] += process.total.pss_kib;
        for (const auto& [name, kib] : by_name) s.process_pss[name].push_back(kib / 1024);
        last[k] = r.breakdown;
      }
      s.phases.add(r.trace);
      s.flashes += r.light >= 0 ? 1 : 0;
    }
    const Timings& l = t[kLauncher];
    for (int k : {kBare, kPage}) {
      if (l.visible < 0 || t[k].visible <= 0) continue;
      ratios[k].visible.push_back(l.visible / t[k].visible);
      if (l.memory.processes == 0 || t[k].memory.processes == 0) continue;
      ratios[k].pss.push_back(l.memory.pss_mib / t[k].memory.pss_mib);
      ratios[k].rss.push_back(l.memory.rss_mib / t[k].memory.rss_mib);
      ratios[k].load.push_back(std::max(l.load, t[k].load));
    }
    std::printf("round %d (%s; %s)\n", i, order_text.c_str(), fresh ? "fresh data" : "reused data");
    for (int k = 0; k < kPrograms; ++k) {
      std::printf("  %-14s %6.0f ms  PSS %6.1f MiB  RSS %6.1f MiB  (%zu processes)  load %5.2f\n",
                  programs[k].label.c_str(), t[k].visible, t[k].memory.pss_mib, t[k].memory.rss_mib,
                  t[k].memory.processes, t[k].load);
    }
    std::fflush(stdout);
  }
  kill(service, SIGTERM);
  reap(service, 5s);
  XCloseDisplay(display);
  std::error_code ec;
  fs::remove_all(root, ec);

  using qelvo::bench::print_spread;
  using qelvo::bench::spread_of;
  const char* peer_name[kPrograms] = {"", "the bare page (same settings)",
                                      "its own page without back end"};
  std::printf("\nstart to visible, same display, same run, %d rounds\n", runs);
  for (int k = 0; k < kPrograms; ++k) {
    const std::string& n = programs[k].label;
    print_spread((n + ", fresh data folder").c_str(), series[k].fresh, "ms");
    print_spread((n + ", existing data folder").c_str(), series[k].reused, "ms");
    print_spread((n + ", all rounds").c_str(), series[k].all, "ms");
    print_spread((n + ": start to window").c_str(), series[k].window, "ms");
  }
  std::printf("rounds with a mostly white picture before the page:");
  for (int k = 0; k < kPrograms; ++k)
    std::printf(" %s %d of %d%s", programs[k].label.c_str(), series[k].flashes, runs,
                k + 1 < kPrograms ? "," : "\n");

  std::printf("\nidle memory after the page settled (the program and the processes below it)\n");
  for (int k = 0; k < kPrograms; ++k) {
    const std::string& n = programs[k].label;
    print_spread((n + " PSS").c_str(), series[k].pss, "MiB");
    print_spread((n + " RSS").c_str(), series[k].rss, "MiB");
    for (const auto& [process, values] : series[k].process_pss)
      print_spread(("  " + n + ": " + process + " PSS").c_str(), values, "MiB");
    print_spread((n + ": load average").c_str(), series[k].load, "  ");
  }
  std::printf("\n");
  for (int k = 0; k < kPrograms; ++k)
    series[k].phases.print((programs[k].label + " steps").c_str());

  std::printf("\nratios of the launcher, per round (load: the higher of the two measurements)\n");
  for (int k : {kBare, kPage}) {
    const std::string against = std::string(" / ") + programs[k].label;
    print_spread(("start to visible" + against).c_str(), ratios[k].visible, "x ");
    print_spread(("PSS" + against).c_str(), ratios[k].pss, "x ");
    print_spread(("RSS" + against).c_str(), ratios[k].rss, "x ");
    print_spread(("load average" + against).c_str(), ratios[k].load, "  ");
  }

  std::printf(
      "\nratios of the launcher's medians (goals: start at most 1.2x, memory at most 1.1x)\n");
  const auto median = [](const std::vector<double>& v) { return spread_of(v).median; };
  const auto ratio = [&](const std::vector<double>& a, const std::vector<double>& b) {
    return a.empty() || b.empty() || median(b) <= 0 ? 0.0 : median(a) / median(b);
  };
  const Series& l = series[kLauncher];
  for (int k : {kBare, kPage}) {
    const Spread load = spread_of(ratios[k].load);
    std::printf(
        "launcher / %-34s start %.2fx  PSS %.2fx  RSS %.2fx  (load median %.2f, %.2f - %.2f)\n",
        peer_name[k], ratio(l.all, series[k].all), ratio(l.pss, series[k].pss),
        ratio(l.rss, series[k].rss), load.median, load.min, load.max);
  }

  // The launcher's processes against those of its page without back end, by process name.
  if (!last[kLauncher].empty() && !last[kPage].empty()) {
    std::printf(
        "\nwhere the launcher's memory goes, last round, against its page without back end\n");
    for (const auto& a : last[kLauncher]) {
      const bool window_process = &a == &last[kLauncher].front();
      const auto b = window_process
                         ? last[kPage].begin()
                         : std::find_if(last[kPage].begin() + 1, last[kPage].end(),
                                        [&a](const auto& p) { return p.name == a.name; });
      if (b == last[kPage].end()) continue;
      qelvo::bench::print_breakdown_difference(window_process ? "window process" : "child process",
                                               a, "launcher", *b, "page", 14);
    }
  }
  for (int k = 0; k < kPrograms; ++k) {
    if (series[k].all.empty()) return 1;
  }
  return 0;
}
