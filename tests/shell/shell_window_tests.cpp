// The launcher window for real, under the test display: the probe program runs the shell with a
// stub back end and the probe page (or the launcher's own page) and prints what it found.
#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

struct ProbeRun {
  int exit_code = -1;
  std::vector<std::string> lines;
  std::map<std::string, json> reports;  // by report name
  json window;                          // the first WINDOW line
  bool painted = false;
};

std::string run_capture(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
  pclose(pipe);
  return out;
}

class ShellWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr)
      GTEST_SKIP() << "needs a display (the test command runs Xvfb)";
    char pattern[] = "/tmp/qelvo-shell-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    if (!dir_.empty()) {
      std::error_code ec;
      fs::remove_all(dir_, ec);
    }
  }

  // Runs the probe to its end; `on_line` sees each line as it arrives (the window still exists).
  // On a heavily loaded test machine a window program now and then stalls before its window
  // appears; such a run (killed by the time limit without ever showing a window) is tried again
  // once, and said so.
  ProbeRun run_probe(const std::string& args,
                     const std::function<void(const std::string&, ProbeRun&)>& on_line = {}) {
    ProbeRun run = run_probe_once(args, on_line);
    if (run.exit_code == 124 && run.window.is_null()) {
      std::fprintf(stderr, "the probe stalled before showing its window; trying again\n");
      run = run_probe_once(args, on_line);
    }
    return run;
  }

  ProbeRun run_probe_once(const std::string& args,
                          const std::function<void(const std::string&, ProbeRun&)>& on_line) {
    ProbeRun run;
    // Without the accessibility bridge: many windows at once on one test bus slow it to a crawl.
    std::string command = "NO_AT_BRIDGE=1 " + probe_env_ + "timeout -k 5 120 " +
                          std::string(QELVO_SHELL_PROBE) + " --timeout 100 " + args + " 2>>" +
                          (dir_ / "probe-stderr.txt").string();
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return run;
    char buffer[1 << 16];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
      std::string line(buffer);
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
      run.lines.push_back(line);
      if (line.rfind("REPORT ", 0) == 0) {
        json report = json::parse(line.substr(7), nullptr, false);
        if (report.is_object() && report.contains("name"))
          run.reports[report["name"].get<std::string>()] = report.value("value", json());
      } else if (line.rfind("WINDOW ", 0) == 0 && run.window.is_null()) {
        run.window = json::parse(line.substr(7), nullptr, false);
      } else if (line.rfind("PAINT ", 0) == 0) {
        run.painted = true;
      }
      if (on_line) on_line(line, run);
    }
    int status = pclose(pipe);
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
  }

  std::string describe(const ProbeRun& run) {
    std::string text;
    for (const auto& line : run.lines) text += line.substr(0, 400) + "\n";
    std::ifstream err(dir_ / "probe-stderr.txt");
    std::stringstream s;
    s << err.rdbuf();
    return text + "--- stderr ---\n" + s.str().substr(0, 4000);
  }

  std::string data() const { return (dir_ / "data").string(); }

  fs::path dir_;
  std::string probe_env_;  // "NAME=value " pairs the probe is started with
};

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Waits (at most two minutes, the hold's own limit) until a hold point has written "held" into
// `file`, then lets it go; false when the hold was never reached.
bool let_go(const fs::path& file) {
  for (int i = 0; i < 2400 && read_text(file) != "held\n"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (read_text(file) != "held\n") return false;
  std::ofstream(file) << "go\n";
  return true;
}

std::string expected_policy() {
  std::ifstream in(std::string(QELVO_SOURCE_DIR) + "/launcher-app/desktop/shell/bridge.js",
                   std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  std::string text = s.str();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr);
  std::string b64(64, '\0');
  b64.resize(static_cast<size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()),
                                                 digest, static_cast<int>(len))));
  return "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; "
         "script-src 'self' 'sha256-" +
         b64 + "'";
}

TEST_F(ShellWindowTest, InvokeResolvesWithJsonAndRejectsWithTheErrorText) {
  ProbeRun run = run_probe("--data " + data() + " --scenario bridge");
  ASSERT_EQ(run.exit_code, 0) << describe(run);
  EXPECT_EQ(run.reports["bridge-before-page-script"], true);
  EXPECT_EQ(run.reports["bridge-frozen"], true);
  EXPECT_EQ(run.reports["echo"],
            json::parse(R"({"resolved":true,"value":{"a":1,"b":"x","c":[true,null]}})"));
  EXPECT_EQ(run.reports["echo-no-args"], json::parse(R"({"resolved":true,"value":{}})"));
  EXPECT_EQ(run.reports["fail"],
            json::parse(R"({"resolved":false,"type":"string","text":"the command failed: boom"})"));
  EXPECT_EQ(run.reports["unknown"],
            json::parse(R"({"resolved":false,"text":"Command no_such_command not found"})"));
  EXPECT_EQ(run.reports.count("probe-error"), 0u) << describe(run);
  EXPECT_NE(std::find(run.lines.begin(), run.lines.end(), "EXIT 0"), run.lines.end());
}

// The back end emits a state, a burst of 500 progress events and another state from a worker
// while the page takes them: whatever the relative speed of the two, the page gets them in that
// order with their payloads, the progress rising to the last value emitted.
TEST_F(ShellWindowTest, EventsEmittedWhileThePageTakesThemArriveInOrder) {
  ProbeRun run = run_probe("--data " + data() + " --scenario events");
  ASSERT_EQ(run.exit_code, 0) << describe(run);
  const json& events = run.reports["events"];
  ASSERT_TRUE(events.is_array()) << describe(run);
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front(), json::parse(R"({"event":"state-changed","payload":{"seq":1}})"));
  EXPECT_EQ(events.back(), json::parse(R"({"event":"state-changed","payload":{"seq":2}})"));
  // Between them only progress, rising, ending with the last value emitted.
  long last = 0;
  for (size_t i = 1; i + 1 < events.size(); ++i) {
    ASSERT_EQ(events[i]["event"], "download-progress") << events.dump();
    long downloaded = events[i]["payload"]["downloaded"].get<long>();
    EXPECT_GT(downloaded, last);
    EXPECT_EQ(events[i]["payload"]["total"], 500);
    last = downloaded;
  }
  EXPECT_EQ(last, 500);
}

// The same burst, all of it queued while the test build holds the pump before it sends the burst's
// first event (the probe says "BURST-QUEUED" once the burst and the command's answer are queued,
// and only then is the hold let go): the page takes the first state, one progress event carrying
// the last value, then the last state.
TEST_F(ShellWindowTest, EventsArriveInOrderWithPayloadAndBurstsAreCoalesced) {
#ifndef QELVO_TEST_HOOKS
  GTEST_SKIP() << "the event pump's hold point is compiled only into test builds";
#else
  const fs::path hold = dir_ / "pump-hold";
  probe_env_ = "QELVO_EVENT_PUMP_HOLD=state-changed:" + hold.string() + " ";
  bool held = false;
  ProbeRun run =
      run_probe("--data " + data() + " --scenario events", [&](const std::string& line, ProbeRun&) {
        if (line == "BURST-QUEUED") held = let_go(hold);
      });
  ASSERT_EQ(run.exit_code, 0) << describe(run);
  EXPECT_TRUE(held) << "the pump was not held before the burst\n" << describe(run);
  const json& events = run.reports["events"];
  ASSERT_TRUE(events.is_array()) << describe(run);
  ASSERT_EQ(events.size(), 3u) << events.dump().substr(0, 400);
  EXPECT_EQ(events, json::parse(R"([
    {"event": "state-changed", "payload": {"seq": 1}},
    {"event": "download-progress", "payload": {"downloaded": 500, "total": 500}},
    {"event": "state-changed", "payload": {"seq": 2}}
  ])"));
#endif
}

// A command's answer reaches the page only after every event emitted before it: an older state
// emitted just before the answer never lands after it. Rounds per case: QELVO_ORDER_ROUNDS (3).
TEST_F(ShellWindowTest, TheAnswerArrivesAfterTheEventsEmittedBeforeIt) {
  const char* env = std::getenv("QELVO_ORDER_ROUNDS");
  const int rounds = env != nullptr ? std::max(1, std::atoi(env)) : 3;
  ProbeRun run = run_probe("--data " + data() + " --scenario ordering --rounds " +
                           std::to_string(rounds));
  ASSERT_EQ(run.exit_code, 0) << describe(run);
  const json& results = run.reports["ordering"];
  ASSERT_TRUE(results.is_object()) << describe(run);
  const json all_newer(std::vector<std::string>(static_cast<size_t>(rounds), "newer"));
  for (const char* mode :
       {"in-flight", "queued", "nothing", "error-then-state", "answer-then-event"})
    EXPECT_EQ(results[mode], all_newer) << mode;
}

TEST_F(ShellWindowTest, PolicyKeepsThePageOnItsOriginWithoutDialogs) {
  httplib::Server other;
  std::atomic<int> hits{0};
  other.Get(".*", [&](const httplib::Request&, httplib::Response& res) {
    ++hits;
    res.set_content("<p>elsewhere</p>", "text/html");
  });
  int port = other.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread server([&] { other.listen_after_bind(); });

  ProbeRun run =
      run_probe("--data " + data() +
                " --scenario policy --other-origin http://127.0.0.1:" + std::to_string(port));
  other.stop();
  server.join();
  ASSERT_EQ(run.exit_code, 0) << describe(run);

  EXPECT_EQ(run.reports["inline-script-ran"], false);
  EXPECT_EQ(run.reports["window-open"], true);
  EXPECT_EQ(run.reports["still-on-app-origin"], "app://main/index.html");
  EXPECT_EQ(run.reports["cross-origin-fetch"], false);
  EXPECT_EQ(hits.load(), 0) << "the other origin was reached";
  EXPECT_EQ(run.reports["confirm"], false);
  EXPECT_TRUE(run.reports["prompt"].is_null());
  EXPECT_EQ(run.reports["alert-returned"], true);
  EXPECT_EQ(run.reports["missing-status"], 404);
  EXPECT_EQ(run.reports["script-headers"]["status"], 200);
  EXPECT_EQ(run.reports["script-headers"]["type"], "text/javascript; charset=utf-8");
  EXPECT_EQ(run.reports["script-headers"]["policy"], expected_policy());
  EXPECT_EQ(run.reports["css-type"], "text/css; charset=utf-8");
  EXPECT_EQ(run.reports["data-image-loaded"], true);
}

TEST_F(ShellWindowTest, LocalStorageSurvivesARestart) {
  ProbeRun first = run_probe("--data " + data() + " --scenario storage-write");
  ASSERT_EQ(first.exit_code, 0) << describe(first);
  EXPECT_EQ(first.reports["storage"], "light");
  EXPECT_TRUE(fs::is_directory(dir_ / "data" / "webview"));

  ProbeRun second = run_probe("--data " + data() + " --scenario storage-read");
  ASSERT_EQ(second.exit_code, 0) << describe(second);
  EXPECT_EQ(second.reports["storage"], "light");

  ProbeRun elsewhere =
      run_probe("--data " + (dir_ / "other").string() + " --scenario storage-read");
  ASSERT_EQ(elsewhere.exit_code, 0) << describe(elsewhere);
  EXPECT_TRUE(elsewhere.reports["storage"].is_null());
}

TEST_F(ShellWindowTest, WindowIsCentredResizableAndNeverSmallerThanTheMinimum) {
  std::string hints;
  ProbeRun run = run_probe(
      "--data " + data() + " --scenario window", [&](const std::string& line, ProbeRun& r) {
        if (line.rfind("WINDOW ", 0) == 0 && hints.empty())
          hints = run_capture("timeout 20 xprop -id " + r.window.value("xid", "0") +
                              " WM_NORMAL_HINTS WM_NAME 2>&1");
      });
  ASSERT_EQ(run.exit_code, 0) << describe(run);
  EXPECT_EQ(run.window["title"], "Velmoran Corvane");
  EXPECT_EQ(run.window["width"], 940);
  EXPECT_EQ(run.window["height"], 620);
  EXPECT_EQ(run.window["resizable"], true);
  EXPECT_EQ(run.window["decorated"], true);
  EXPECT_NE(hints.find("program specified minimum size: 760 by 520"), std::string::npos) << hints;
  EXPECT_EQ(hints.find("maximum size"), std::string::npos) << hints;
  EXPECT_NE(hints.find("\"Velmoran Corvane\""), std::string::npos) << hints;
  // Centred on the 1280 x 800 test screen (no window manager moves it).
  int screen_w = 1280, screen_h = 800;
  EXPECT_NEAR(run.window["x"].get<int>(), (screen_w - 940) / 2, 2);
  EXPECT_NEAR(run.window["y"].get<int>(), (screen_h - 620) / 2, 2);

  // Asked to become 300 x 200, it stays at the minimum.
  EXPECT_EQ(run.reports["window-shrunk"]["width"], 760) << describe(run);
  EXPECT_EQ(run.reports["window-shrunk"]["height"], 520);
  // The back end's decorations request, made from a worker thread, reaches the window.
  EXPECT_EQ(run.reports["window-undecorated"]["decorated"], false);
  EXPECT_EQ(run.reports["window-decorated"]["decorated"], true);
}

TEST_F(ShellWindowTest, DecorationsOffAtStartLeaveTheWindowWithoutTitleBar) {
  std::string motif_off, motif_on;
  ProbeRun off =
      run_probe("--data " + data() + " --undecorated --page probe --scenario none",
                [&](const std::string& line, ProbeRun& r) {
                  if (line.rfind("WINDOW ", 0) == 0 && motif_off.empty())
                    motif_off = run_capture("timeout 20 xprop -id " + r.window.value("xid", "0") +
                                            " _MOTIF_WM_HINTS 2>&1");
                });
  ASSERT_EQ(off.exit_code, 0) << describe(off);
  EXPECT_EQ(off.window["decorated"], false);
  // flags 0x2 (decorations given), decorations 0x0.
  EXPECT_NE(motif_off.find("= 0x2, 0x0"), std::string::npos) << motif_off;

  ProbeRun on = run_probe("--data " + data() + " --page probe --scenario none",
                          [&](const std::string& line, ProbeRun& r) {
                            if (line.rfind("WINDOW ", 0) == 0 && motif_on.empty())
                              motif_on =
                                  run_capture("timeout 20 xprop -id " + r.window.value("xid", "0") +
                                              " _MOTIF_WM_HINTS 2>&1");
                          });
  ASSERT_EQ(on.exit_code, 0) << describe(on);
  EXPECT_EQ(on.window["decorated"], true);
  EXPECT_EQ(motif_on.find("= 0x2, 0x0"), std::string::npos) << motif_on;
}

TEST_F(ShellWindowTest, FolderPickerAnswersThePathOrNull) {
  fs::path chosen = dir_ / "games" / "velmoran";
  fs::create_directories(chosen);
  ProbeRun run = run_probe("--data " + data() + " --scenario picker --folder " + chosen.string());
  ASSERT_EQ(run.exit_code, 0) << describe(run);
  EXPECT_EQ(run.reports["picker-accept"], json({{"resolved", true}, {"value", chosen.string()}}))
      << describe(run);
  EXPECT_EQ(run.reports["picker-cancel"], json({{"resolved", true}, {"value", nullptr}}));
  // It opened where the page asked, under the page's title.
  std::string start = "PICKER-START " + (dir_ / "games").string() + " TITLE Pick a folder";
  EXPECT_NE(std::find(run.lines.begin(), run.lines.end(), start), run.lines.end()) << describe(run);
}

TEST_F(ShellWindowTest, LauncherPageShowsAndIsNotBlank) {
  fs::path shot_dir = fs::path(QELVO_BINARY_DIR) / "shell-screenshots";
  fs::create_directories(shot_dir);
  fs::path shot = shot_dir / "launcher-page.png";
  fs::remove(shot);
  std::string colours, icon;
  fs::path seen = dir_ / "seen";
  ProbeRun run = run_probe(
      "--data " + data() + " --page ui --snapshot " + shot.string() +
          " --quit-after-paint --hold-file " + seen.string(),
      [&](const std::string& line, ProbeRun& r) {
        if (line.rfind("PAINT ", 0) == 0)
          icon = run_capture("timeout 20 xprop -id " + r.window.value("xid", "0") +
                             " _NET_WM_ICON 2>&1 | head -c 200");
        if (line.rfind("SNAPSHOT", 0) == 0) {
          colours = run_capture("timeout 20 identify -format %k " + shot.string() + " 2>&1");
          std::ofstream(seen).put('\n');
        }
      });
  ASSERT_EQ(run.exit_code, 0) << describe(run);
  ASSERT_TRUE(run.painted) << describe(run);
  ASSERT_TRUE(fs::exists(shot)) << describe(run);
  // A blank window has one colour; the page has its artwork, text and controls.
  EXPECT_GT(std::atol(colours.c_str()), 100) << colours;
  EXPECT_NE(icon.find("_NET_WM_ICON(CARDINAL)"), std::string::npos) << icon;
}

}  // namespace
