// The launcher's self-update as the player sees it, timed: the real launcher in an install folder
// beside the real updater, on a desktop of its own (virtual display, session bus, keyring, the
// pointer through the X server), against the local service offering a newer launcher (this build's
// two programs with bytes appended). The player clicks "Update and restart"; from that click the
// bench watches the display and /proc every few milliseconds and notes when
//   - the old launcher's window is gone from the screen, and its process has ended,
//   - the updater copy (in the launcher's update working folder) has written its journal in the
//     phases replacing (the new files are staged and the old ones backed up) and restarted (it has
//     started the new launcher), and has ended,
//   - the new launcher process runs, has settled the update at start-up (the update state folder
//     is gone), its window is on the screen, something is drawn in it (more than the one colour of
//     the first-frame background), and it is painted (more than 200 colours: the page).
// Prints one row per hand-over (milliseconds from the click) and the medians.
//
// Needs the desktop tools of the test environment (Xvfb, dbus-daemon, gnome-keyring, xdotool, the
// accessibility reader); build it without sanitizers (the `run` preset) for the player's figures:
//   scripts/with-test-env build/run/bench/launcher-handover/launcher_handover_bench [runs]
// runs: default 5.
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "child_process.hpp"
#include "player_desktop.hpp"
#include "process_scan.hpp"
#include "scratch_folder.hpp"
#include "test-service/test_service.hpp"

// Xlib last: its macros clash with other headers' names.
#include <X11/Xlib.h>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using namespace qelvo::testing;

namespace {

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The update the service offers: version 0.3.21 made of this build's programs with bytes appended
// (they still run, and are told apart from the installed ones).
fs::path make_update(const fs::path& dir) {
  fs::create_directories(dir);
  const fs::path launcher = dir / "new-launcher.exe";
  const fs::path updater = dir / "new-updater.exe";
  std::ofstream(launcher, std::ios::binary) << read_text(QELVO_LAUNCHER_EXE) << "\nnew launcher\n";
  std::ofstream(updater, std::ios::binary) << read_text(QELVO_INSTALLED_UPDATER) << "\nnew updater\n";
  const fs::path out = dir / "update";
  ChildResult built = run_child(
      {QELVO_PYTHON3, "-B", QELVO_RELEASE_BUILDER, "launcher-update", "--key",
       std::string(QELVO_DEV_TRUST_DIR) + "/update.key", "--out", out.string(), "--version",
       "0.3.21", "--sequence", "21", "--launcher-exe", launcher.string(), "--updater-exe",
       updater.string()},
      {{"PATH", "/usr/bin:/bin"}, {"HOME", dir.string()}}, "", 300s);
  if (built.exit_code != 0) throw std::runtime_error("the release builder failed: " + built.err);
  return out;
}

// Milliseconds from the click; -1 for a moment that did not come.
struct Handover {
  long old_window_gone = -1, old_ended = -1, replacing = -1, restarted = -1, updater_ended = -1,
       new_started = -1, settled = -1, new_window = -1, new_drawn = -1, new_painted = -1;
};

// The phase of the update journal in the install folder; "" when there is none (yet or any more).
std::string journal_phase(const fs::path& install) {
  const std::string text = read_text(install / ".qelvo-launcher-update" / "transaction.json");
  const auto j = nlohmann::json::parse(text, nullptr, false);
  return j.is_object() && j.contains("phase") && j["phase"].is_string() ? j["phase"].get<std::string>()
                                                                       : "";
}

long since(Clock::time_point start) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

Handover one_handover(const fs::path& root, const fs::path& update) {
  fs::remove_all(root);
  PlayerDesktop desktop(root / "p", root / "shots");
  qelvo::test_service::ServiceOptions options;
  options.trust_dir = root / "service-trust";
  options.ca_cert_file = std::string(QELVO_DEV_TRUST_DIR) + "/ca.pem";
  options.ca_key_file = std::string(QELVO_DEV_TRUST_DIR) + "/ca.key";
  qelvo::test_service::TestService service(options);
  service.serve_release(qelvo::test_service::ReleaseSite{{}, update});

  const fs::path install = root / "install";
  fs::create_directories(install);
  fs::copy_file(QELVO_LAUNCHER_EXE, install / "qelvo-launcher.exe");
  fs::copy_file(QELVO_INSTALLED_UPDATER, install / "qelvo-launcher-updater.exe");
  fs::permissions(install / "qelvo-launcher.exe", fs::perms::owner_all, fs::perm_options::add);
  std::ofstream(desktop.app_dir() / "settings.json")
      << nlohmann::json({{"apiBaseUrl", service.base_url()}}).dump() << "\n";
  const fs::path work = desktop.app_dir() / "launcher-update-v1";

  auto old_launcher = std::make_unique<Child>(
      std::vector<std::string>{(install / "qelvo-launcher.exe").string()}, desktop.env());
  bool offered = false;
  Page page = desktop.wait_for(
      [](const Page& p) {
        return p.text_of("launcher-update-title") == "Launcher 0.3.21 is available" &&
               p.enabled("install-launcher-update");
      },
      120s, &offered);
  if (!offered) throw std::runtime_error("the update was not offered:\n" + page.summary());
  const auto pids = processes_in(install);
  if (pids.size() != 1) throw std::runtime_error("not one launcher process");
  const int old_pid = pids[0];

  Handover h;
  const Clock::time_point click = Clock::now();
  desktop.click(*page.by_id("install-launcher-update"));
  bool updater_seen = false;
  int new_pid = 0;
  while (since(click) < 120000 && h.new_painted < 0) {
    if (h.old_window_gone < 0 && desktop.window_pixels(old_pid).pixels == 0) {
      h.old_window_gone = since(click);
    }
    if (h.old_ended < 0 && process_ended(old_pid)) h.old_ended = since(click);
    const std::string phase = journal_phase(install);
    if (h.replacing < 0 && (phase == "replacing" || phase == "restartPending" || phase == "restarted")) {
      h.replacing = since(click);
    }
    if (h.restarted < 0 && phase == "restarted") h.restarted = since(click);
    if (h.settled < 0 && h.restarted >= 0 && !fs::exists(install / ".qelvo-launcher-update")) {
      h.settled = since(click);
    }
    const bool updater_runs = !processes_in(work).empty();
    updater_seen = updater_seen || updater_runs;
    if (h.updater_ended < 0 && updater_seen && !updater_runs) h.updater_ended = since(click);
    // The new launcher is the one the updater starts once the old one has ended (a process
    // forking to start another runs as its parent's program for a moment).
    if (new_pid == 0 && h.old_ended >= 0 && updater_seen) {
      for (int pid : processes_in(install)) {
        if (pid != old_pid && !process_ended(pid)) new_pid = pid;
      }
      if (new_pid != 0) h.new_started = since(click);
    }
    if (new_pid != 0) {
      const auto pixels = desktop.window_pixels(new_pid);
      if (h.new_window < 0 && pixels.pixels > 0) h.new_window = since(click);
      if (h.new_drawn < 0 && pixels.colours > 1) h.new_drawn = since(click);
      if (pixels.colours > 200) h.new_painted = since(click);
    }
    std::this_thread::sleep_for(5ms);
  }
  desktop.screenshot("new-launcher");
  old_launcher->finish(30s);
  if (new_pid != 0) {
    desktop.close_window(new_pid);
    if (!wait_until([&] { return process_ended(new_pid); }, 30s)) end_processes_below(install);
  }
  if (read_text(install / "qelvo-launcher.exe") != read_text(update.parent_path() / "new-launcher.exe")) {
    throw std::runtime_error("the launcher was not replaced");
  }
  return h;
}

long median(std::vector<long> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  // A window polled while it closes is gone between two requests; Xlib's default handler would
  // end the bench for that.
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  fs::path root;
  try {
    root = qelvo::testing::make_scratch_folder("handover");
    const fs::path update = make_update(root / "made");
    std::vector<Handover> all;
    std::printf("%-4s %10s %10s %10s %10s %10s %10s %10s %10s %10s %10s\n", "run", "old-window",
                "old-ended", "replacing", "restarted", "updater", "new-start", "settled",
                "new-window", "drawn", "painted");
    for (int i = 1; i <= runs; ++i) {
      const Handover h = one_handover(root / ("run-" + std::to_string(i)), update);
      all.push_back(h);
      std::printf("%-4d %10ld %10ld %10ld %10ld %10ld %10ld %10ld %10ld %10ld %10ld\n", i,
                  h.old_window_gone, h.old_ended, h.replacing, h.restarted, h.updater_ended,
                  h.new_started, h.settled, h.new_window, h.new_drawn, h.new_painted);
      std::fflush(stdout);
    }
    auto col = [&](long Handover::*field) {
      std::vector<long> v;
      for (const auto& h : all) v.push_back(h.*field);
      return median(v);
    };
    std::printf("%-4s %10ld %10ld %10ld %10ld %10ld %10ld %10ld %10ld %10ld %10ld\n", "med",
                col(&Handover::old_window_gone), col(&Handover::old_ended),
                col(&Handover::replacing), col(&Handover::restarted),
                col(&Handover::updater_ended), col(&Handover::new_started),
                col(&Handover::settled), col(&Handover::new_window), col(&Handover::new_drawn),
                col(&Handover::new_painted));
    std::printf("(milliseconds from the click; no launcher window from old-window to new-window, "
                "a blank one from new-window to painted)\n");
    qelvo::testing::remove_scratch_folder(root);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "launcher_handover_bench: %s\n", e.what());
    std::error_code ignored;
    if (!root.empty()) fs::remove_all(root, ignored);
    return 1;
  }
  return 0;
}
