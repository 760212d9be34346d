// Start to "visible" of the real launcher program and of a bare WebKitGTK 4.1 page, measured the
// same way in the same run: each program is spawned and its window's pixels are read from the
// display every few milliseconds until the awaited picture shows. For the launcher that is its
// sign-in view (after the real `initialize` has answered), with the local service set up as
// scripts/run sets it up (demo-service on a free port, named in the launcher's settings); for the
// bare page its solid background with the heading drawn. Then, once the memory of the program and
// of the processes below it (WebKit's web and network processes) has settled, its resident and
// proportional sizes. Both programs run with QELVO_STARTUP_TRACE=1; the steps they trace are
// printed as a per-phase table.
//
// Needs a display, a session bus and an unlocked keyring:
//   scripts/with-test-env build/<preset>/bench/first-paint/first_paint_bench [rounds]
// rounds: default 8, at least 3. Each round runs both programs once, the launcher first in even
// rounds and the bare page first in odd ones; the launcher's first half of the rounds starts on a
// fresh data folder, its second half on one reused folder. Prints medians with their range and the
// ratios. Build it without sanitizers (the `run` preset).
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
  std::map<std::string, double> trace;
};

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
  if (t.visible >= 0) t.memory = qelvo::bench::settled_tree_memory(pid, 2.0, 8.0);
  if (window != 0) qelvo::bench::request_close(display, window);
  reap(pid, 15s);
  t.trace = qelvo::bench::read_trace(trace, spawned);
  return t;
}

double median(const std::vector<double>& v) { return qelvo::bench::spread_of(v).median; }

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
  const int runs = argc > 1 ? std::max(3, std::atoi(argv[1])) : 8;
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

  const Program launcher{
      "launcher: start to sign-in view",
      {QELVO_LAUNCHER_EXE},
      "Velmoran Corvane",
      0,
      // The sign-in view: far more than one colour and the card's light button and texts.
      [](const PixelCensus& c) { return c.colours > 100 && c.light >= 8000; }};
  const Program bare{"bare WebKitGTK page: start to page",
                     {QELVO_BARE_PAGE},
                     "Bare WebKit page",
                     0x2a6f97,
                     [](const PixelCensus& c) {
                       return c.pixels > 0 && c.matching * 2 > c.pixels && c.light > 100;
                     }};

  std::vector<double> cold, warm, peer, launcher_window, peer_window, round_ratio;
  std::vector<double> launcher_rss, launcher_pss, peer_rss, peer_pss, pss_ratio;
  qelvo::bench::PhaseTable launcher_phases, peer_phases;
  int launcher_flashes = 0, peer_flashes = 0;
  for (int i = 0; i < runs; ++i) {
    const bool fresh = i < runs / 2;
    const fs::path data = fresh ? root / ("fresh-" + std::to_string(i)) : root / "reused";
    const fs::path app = data / "com.velmorancorvane.launcher";
    fs::create_directories(app);
    std::ofstream(app / "settings.json") << "{\"apiBaseUrl\": \"" << api << "\"}\n";
    Timings l, b;
    auto run_launcher = [&] {
      l = one_run(display, launcher, environment(root / "home", data), root / "out.txt",
                  root / "trace.txt");
    };
    auto run_bare = [&] {
      b = one_run(display, bare, environment(root / "home", root / "bare-data"),
                  root / "out.txt", root / "trace.txt");
    };
    if (i % 2 == 0) {
      run_launcher();
      run_bare();
    } else {
      run_bare();
      run_launcher();
    }
    if (l.visible < 0)
      std::fprintf(stderr, "round %d: the launcher's sign-in view did not show\n", i);
    if (b.visible < 0) std::fprintf(stderr, "round %d: the bare page did not show\n", i);
    if (l.visible >= 0) (fresh ? cold : warm).push_back(l.visible);
    if (b.visible >= 0) peer.push_back(b.visible);
    if (l.visible >= 0 && b.visible > 0) round_ratio.push_back(l.visible / b.visible);
    if (l.window >= 0) launcher_window.push_back(l.window);
    if (b.window >= 0) peer_window.push_back(b.window);
    if (l.memory.processes > 0) {
      launcher_rss.push_back(l.memory.rss_mib);
      launcher_pss.push_back(l.memory.pss_mib);
    }
    if (b.memory.processes > 0) {
      peer_rss.push_back(b.memory.rss_mib);
      peer_pss.push_back(b.memory.pss_mib);
    }
    if (l.memory.processes > 0 && b.memory.processes > 0)
      pss_ratio.push_back(l.memory.pss_mib / b.memory.pss_mib);
    launcher_phases.add(l.trace);
    peer_phases.add(b.trace);
    launcher_flashes += l.light >= 0 ? 1 : 0;
    peer_flashes += b.light >= 0 ? 1 : 0;
    std::printf("round %d: launcher %6.0f ms %6.1f MiB PSS (%zu processes), bare page %6.0f ms "
                "%6.1f MiB PSS (%zu processes)\n",
                i, l.visible, l.memory.pss_mib, l.memory.processes, b.visible, b.memory.pss_mib,
                b.memory.processes);
    std::fflush(stdout);
  }
  kill(service, SIGTERM);
  reap(service, 5s);
  XCloseDisplay(display);
  std::error_code ec;
  fs::remove_all(root, ec);

  using qelvo::bench::print_spread;
  std::vector<double> all = cold;
  all.insert(all.end(), warm.begin(), warm.end());
  std::printf("\nstart to visible, same display, same run, %d alternating rounds\n", runs);
  print_spread("launcher, fresh data folder", cold, "ms");
  print_spread("launcher, existing data folder", warm, "ms");
  print_spread("launcher, all rounds", all, "ms");
  print_spread("bare WebKitGTK 4.1 page", peer, "ms");
  print_spread("launcher: start to window", launcher_window, "ms");
  print_spread("bare page: start to window", peer_window, "ms");
  print_spread("ratio launcher / bare page, per round", round_ratio, "x ");
  std::printf(
      "rounds with a mostly white picture before the page: launcher %d of %d, bare page %d of "
      "%d\n",
      launcher_flashes, runs, peer_flashes, runs);
  std::printf("\nidle memory after the page settled (the program and the processes below it)\n");
  print_spread("launcher RSS", launcher_rss, "MiB");
  print_spread("launcher PSS", launcher_pss, "MiB");
  print_spread("bare page RSS", peer_rss, "MiB");
  print_spread("bare page PSS", peer_pss, "MiB");
  print_spread("ratio launcher / bare page PSS, per round", pss_ratio, "x ");
  std::printf("\n");
  launcher_phases.print("launcher steps");
  peer_phases.print("bare page steps");
  if (all.empty() || peer.empty()) return 1;
  std::printf("\nratio launcher / bare page, start to visible (medians): %.2fx (goal: at most 1.2x)\n",
              median(all) / median(peer));
  if (!launcher_pss.empty() && !peer_pss.empty()) {
    std::printf("ratio launcher / bare page, idle PSS (medians): %.2fx (goal: at most 1.1x)\n",
                median(launcher_pss) / median(peer_pss));
    std::printf("ratio launcher / bare page, idle RSS (medians): %.2fx\n",
                median(launcher_rss) / median(peer_rss));
  }
  return 0;
}
