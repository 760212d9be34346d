// The launcher program from the install layout, in its real window on a display of its own, driven
// like a player: the pointer and the keyboard through the X server (xdotool), the page read through
// the accessibility tree, a screenshot of the screen after every step (in the build folder, under
// e2e-screenshots/<test>/, with a transcript of what each step showed). The world around it is
// real: the local service in release mode with release-builder releases over the dev pristine
// client, the real updater beside the launcher, the stand-in game in the client folder.
//
// A scenario fails on any state it did not expect: an error line with text, the maintenance banner,
// a failed launcher update, an unreadable client state, or a progress percentage that falls.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.hpp"
#include "driver_harness.hpp"
#include "driver_world.hpp"
#include "platform/tests/lock_probe.hpp"
#include "player_desktop.hpp"
#include "process_scan.hpp"
#include "scratch_folder.hpp"
#include "test-service/test_proxy.hpp"
#include "test-service/test_service.hpp"
#include "thread_stacks.hpp"

namespace qelvo::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

const char kMarker[] = ".qelvo-v2-installing.json";
const char kClientRunning[] =
    "Velmoran is already running; close it before updating or launching again";
const std::vector<std::string> kTargets = {"game/db/compact.sqlite3", "bin32/cryrenderd3d10.dll",
                                           "bin32/crysystem.dll", "game_pak"};

// The launcher updates the service offers: the running version (nothing to install), the next
// one made of both programs with bytes appended (so the replaced programs are told apart and still
// run), and after it an update announcing the running version again under a higher sequence: the
// restarted launcher reports the same version as before, and with this it finds itself current.
struct LauncherUpdates {
  fs::path current, next, after;
  std::string new_launcher, new_updater;
};

const LauncherUpdates& launcher_updates() {
  static const LauncherUpdates made = [] {
    LauncherUpdates u;
    const fs::path dir = driver_world().root + "-e2e-launcher-updates";
    fs::create_directories(dir);
    // One builder at a time (the suite's tests may run in parallel); made again when the
    // programs changed.
    const int lock = ::open((dir.string() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock < 0 || ::flock(lock, LOCK_EX) != 0) throw std::runtime_error("fixture lock");
    u.new_launcher = read_text(QELVO_LAUNCHER_EXE) + "\nnew launcher\n";
    u.new_updater = read_text(QELVO_INSTALLED_UPDATER) + "\nnew updater\n";
    u.current = dir / "current";
    u.next = dir / "next";
    u.after = dir / "after";
    if (read_text((dir / "new-launcher.exe").string()) == u.new_launcher &&
        read_text((dir / "new-updater.exe").string()) == u.new_updater &&
        fs::exists(u.current / "update.json") && fs::exists(u.next / "update.json") &&
        fs::exists(u.after / "update.json")) {
      ::close(lock);
      return u;
    }
    write_text((dir / "new-launcher.exe").string(), u.new_launcher);
    write_text((dir / "new-updater.exe").string(), u.new_updater);
    auto build = [&](const std::string& name, const char* version, const char* sequence,
                     bool programs) {
      const fs::path out = dir / name;
      fs::remove_all(out);
      std::vector<std::string> argv = {QELVO_PYTHON3, "-B", QELVO_RELEASE_BUILDER,
                                       "launcher-update", "--key",
                                       std::string(QELVO_DEV_TRUST_DIR) + "/update.key", "--out",
                                       out.string(), "--version", version, "--sequence", sequence};
      if (programs) {
        for (const std::string& a : {std::string("--launcher-exe"), (dir / "new-launcher.exe").string(),
                                     std::string("--updater-exe"), (dir / "new-updater.exe").string()}) {
          argv.push_back(a);
        }
      }
      if (!run_program(argv)) throw std::runtime_error("the release builder failed");
      return out;
    };
    build("current", "0.3.20", "20", false);
    build("next", "0.3.21", "21", true);
    build("after", "0.3.20", "22", false);
    ::close(lock);
    return u;
  }();
  return made;
}

class PlayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "runs under the test environment";
    // A short root: the keyring's control socket lies below it.
    root_ = make_scratch_folder("e2e");
    name_ = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    desktop_ = std::make_unique<PlayerDesktop>(
        root_ / "p", fs::path(QELVO_BINARY_DIR) / "e2e-screenshots" / name_);

    test_service::ServiceOptions options;
    options.trust_dir = root_ / "service-trust";
    options.ca_cert_file = driver_world().trust_dir + "/ca.pem";
    options.ca_key_file = driver_world().trust_dir + "/ca.key";
    service_ = std::make_unique<test_service::TestService>(options);
    service_->add_account(test_service::Account{"ann", "correct horse", false});
    serve(launcher_updates().current);
    std::ofstream(desktop_->app_dir() / "settings.json")
        << json({{"apiBaseUrl", service_->base_url()}}).dump(2) << "\n";

    install_ = root_ / "install";
    fs::create_directories(install_);
    fs::copy_file(QELVO_LAUNCHER_EXE, install_ / "qelvo-launcher.exe");
    fs::copy_file(QELVO_INSTALLED_UPDATER, install_ / "qelvo-launcher-updater.exe");
    client_ = root_ / "games" / "velmoran";
    fs::create_directories(client_.parent_path());
    fs::copy(driver_world().pristine_client, client_, fs::copy_options::recursive);
    record_ = root_ / "game-record.txt";
  }

  void TearDown() override {
    if (!desktop_) return;
    write_text((shots() / "transcript.txt").string(), transcript_.str());
    // Launchers started by the updater are no child of this test: they end here by their ids.
    for (int pid : processes_in(install_)) ::kill(pid, SIGKILL);
    end_processes_below(client_.string());  // a game a closed launcher left running
    launcher_.reset();
    wait_until([this] { return processes_in(install_).empty(); }, 30s);
    desktop_.reset();
    service_.reset();
    remove_scratch_folder(root_);
  }

  fs::path shots() const { return fs::path(QELVO_BINARY_DIR) / "e2e-screenshots" / name_; }

  // Lets a game started by the launcher end (with exit code 0).
  void end_the_game() { write_text((root_ / "game-end").string(), "end\n"); }

  void serve(const fs::path& update, const std::string& content = "") {
    service_->serve_release(test_service::ReleaseSite{content, update});
    content_ = content;
    update_ = update;
  }

  // Starts the installed launcher as the player does; `extra` joins its environment.
  void start_launcher(const std::map<std::string, std::string>& extra = {}) {
    const fs::path pid_file = root_ / "launcher.pid";
    fs::remove(pid_file);
    std::map<std::string, std::string> env = desktop_->env(extra);
    env["QELVO_STAND_IN_GAME_RECORD"] = record_.string();
    // A started game runs until the test ends it (end_the_game), unless `extra` says otherwise.
    env.emplace("QELVO_STAND_IN_GAME_UNTIL", (root_ / "game-end").string());
    launcher_ = std::make_unique<Child>(
        std::vector<std::string>{"/bin/sh", "-c", "echo $$ > \"$1\"; exec \"$0\"",
                                 (install_ / "qelvo-launcher.exe").string(), pid_file.string()},
        env);
    std::string text;
    ASSERT_TRUE(wait_until(
        [&] {
          text = read_text(pid_file.string());
          return !text.empty() && text.back() == '\n';
        },
        30s));
    launcher_pid_ = std::stoi(text);
  }

  // What the player must never see, whatever the step: an error line with text, the maintenance
  // banner, a failed launcher update, a client state the page cannot read.
  std::string unexpected(const Page& page) const {
    for (const char* line : {"action-error", "login-error", "settings-error"}) {
      if (!page.text_of(line).empty()) return std::string(line) + ": " + page.text_of(line);
    }
    if (page.shows("maintenance")) return "maintenance: " + page.text_of("maintenance-message");
    if (page.text_of("launcher-update-title") == "Launcher update failed") {
      return "launcher update failed: " + page.text_of("launcher-update-message");
    }
    const std::string title = page.text_of("status-title");
    for (const char* bad : {"Launcher unavailable", "Client not ready", "Check interrupted",
                            "Client unavailable", "Unsupported client"}) {
      if (title == bad) return "status: " + title + " / " + page.text_of("status-copy");
    }
    if (!page.error.empty()) return "page read: " + page.error;
    return "";
  }

  // Checks every page read: nothing unexpected, and neither progress percentage falls while it is
  // watched (the dock's progress text during one client action, the banner's download percentage).
  void observe(const Page& page) {
    const std::string problem = unexpected(page);
    const bool tolerated = std::any_of(tolerated_.begin(), tolerated_.end(), [&](const auto& t) {
      return problem.rfind(t, 0) == 0;
    });
    if (!problem.empty() && !tolerated && problems_.insert(problem).second) {
      ADD_FAILURE() << "unexpected on the page: " << problem << "\n" << page.summary();
      desktop_->screenshot("unexpected", &page);
    }
    if (page.shows("status-title")) titles_seen_.insert(page.text_of("status-title"));
    if (page.shows("launcher-update-title")) titles_seen_.insert(page.text_of("launcher-update-title"));
    // A lower value counts when the next read still shows the bar that low: a bar being hidden
    // is reset in the same frame, and the tree may show that reset a moment before the bar goes.
    auto watch = [&](const std::string& where, std::optional<int> value, Progress& p) {
      if (!value) {
        p.fell.reset();
        return;
      }
      progress_log_ << " " << *value;
      if (*value < p.highest) {
        if (p.fell) {
          ADD_FAILURE() << where << " progress fell from " << p.highest << "% to " << *value
                        << "% after the step \"" << step_name_ << "\"; seen:"
                        << progress_log_.str() << "\n" << page.summary();
          desktop_->screenshot("progress-fell", &page);
          p.highest = *value;
        }
        p.fell = *value;
        return;
      }
      p.fell.reset();
      p.highest = *value;
      progress_seen_.push_back(*value);
    };
    // The bars' values as the accessibility tree reports them: the dock's client progress track,
    // and the banner's download bar.
    std::optional<int> client, banner;
    std::string client_name;
    for (const auto& e : page.elements) {
      if (e.role != "progress bar" || !e.value) continue;
      if (e.name == "Launcher update download") {
        banner = static_cast<int>(*e.value);
      } else {
        client = static_cast<int>(*e.value);
        client_name = e.name;
      }
    }
    watch("launcher update", banner, banner_progress_);
    if (watch_progress_) watch("client (" + client_name + ")", client, client_progress_);
  }

  // Waits for what a step should show, then takes its screenshot and writes what the player saw
  // into the transcript.
  Page step(const std::string& name, const std::function<bool(const Page&)>& done,
            std::chrono::milliseconds limit = 90s) {
    // After a step that did not come, the rest of the scenario only records what it finds.
    if (lost_) limit = 0ms;
    bool met = false;
    Page page = desktop_->wait_for(done, limit, &met, [this](const Page& p) { observe(p); });
    step_name_ = name;
    const fs::path shot = desktop_->screenshot(name, &page);
    transcript_ << shot.filename().string() << ": ";
    for (const char* id : {"status-title", "status-copy", "main-action", "progress-copy",
                           "launcher-update-title", "launcher-update-message", "login-button",
                           "username"}) {
      if (page.shows(id)) transcript_ << id << "=\"" << page.text_of(id) << "\" ";
    }
    transcript_ << "\n";
    EXPECT_TRUE(met || lost_) << "step \"" << name << "\" did not come within the time; the page:\n"
                              << page.summary();
    if (!met) lost_ = true;
    return page;
  }

  // Clicks the element with this id on `page` (the player sees it and it is enabled).
  void click(const Page& page, const std::string& id) {
    const PageElement* e = page.by_id(id);
    ASSERT_NE(e, nullptr) << id << " is not shown\n" << page.summary();
    EXPECT_TRUE(e->enabled) << id << " is disabled";
    ASSERT_TRUE(desktop_->click(*e)) << id << " has no place on the screen";
  }

  static std::function<bool(const Page&)> title_is(const std::string& title,
                                                    const std::string& action = "",
                                                    bool action_enabled = true) {
    return [=](const Page& p) {
      return p.text_of("status-title") == title &&
             (action.empty() || (p.text_of("main-action") == action &&
                                 p.enabled("main-action") == action_enabled));
    };
  }

  // The window of the launcher shows a painted page, not a blank surface.
  void expect_painted(int pid) {
    const auto pixels = desktop_->window_pixels(pid);
    EXPECT_GT(pixels.pixels, 100000u);
    EXPECT_GT(pixels.colours, 200u) << "the window looks blank";
  }

  // Types `text` into the field with this id, clearing it first; the field is typed into again
  // when it does not show what was typed (a key lost while the page was busy). A password field
  // shows one dot per character.
  void fill(const std::string& id, const std::string& text, bool secret) {
    auto shows_typed = [&](const Page& p) {
      const std::string at = p.text_of(id);
      if (!secret) return at == text;
      return at.find(text) == std::string::npos && at.size() == text.size() * 3;  // "•" in UTF-8
    };
    bool typed = false;
    for (int attempt = 1; attempt <= 3 && !typed; ++attempt) {
      Page page = desktop_->read_page();
      click(page, id);
      desktop_->key("ctrl+a");
      desktop_->key("BackSpace");
      desktop_->type(text);
      desktop_->wait_for(shows_typed, std::chrono::seconds(5 * attempt), &typed);
    }
    EXPECT_TRUE(typed) << id << " does not show what was typed";
  }

  void sign_in() {
    fill("login-username", "ann", false);
    fill("login-password", "correct horse", true);
    Page typed = step("typed-credentials", [](const Page& p) {
      return p.text_of("login-username") == "ann" && p.enabled("login-button");
    });
    click(typed, "login-button");
  }

  // The location of the open folder dialog (its text field), or "".
  static std::string dialog_location(const Page& page) {
    bool in_dialog = false;
    for (const auto& e : page.elements) {
      if (e.role == "file chooser") in_dialog = true;
      if (in_dialog && e.role == "text" && !e.text.empty() && e.text[0] == '/') return e.text;
    }
    return "";
  }

  // Types the folder's location into the open folder dialog and accepts it with Enter. The dialog
  // opens on its recent files, where a typed location is not taken: the player goes to the home
  // folder first. The dialog completes a name typed at the end of its field inline, at a moment of
  // its own (once it has read the folder above); so the location is typed in front of a "/"
  // already there, where nothing is completed, and a completion the dialog offers after it is
  // deleted. A location that came out wrong is typed again.
  void choose_folder(const fs::path& folder) {
    const std::string wanted = folder.string() + "/";
    // The dialog fills in its places after it has opened: the player waits until Home is shown.
    bool shown = false;
    const Page page = desktop_->wait_for(
        [](const Page& p) { return p.by_role("label", "Home") != nullptr; }, 120s, &shown);
    const PageElement* home = page.by_role("label", "Home");
    ASSERT_NE(home, nullptr) << page.summary();
    desktop_->click(*home);
    desktop_->key("ctrl+l");
    bool typed = false;
    for (int attempt = 1; attempt <= 3 && !typed; ++attempt) {
      desktop_->key("ctrl+a");
      desktop_->key("BackSpace");
      desktop_->type("/");
      desktop_->key("Home");
      desktop_->type(folder.string());
      desktop_->key("End");
      bool completed = false;
      desktop_->wait_for(
          [&](const Page& p) {
            const std::string at = dialog_location(p);
            return at.size() > wanted.size() && at.rfind(wanted, 0) == 0;
          },
          2s, &completed);
      if (completed) desktop_->key("Delete");
      desktop_->wait_for([&](const Page& p) { return dialog_location(p) == wanted; }, 2s, &typed);
    }
    step("folder-typed", [&](const Page& p) { return dialog_location(p) == wanted; }, 60s);
    desktop_->key("Return");
    step("folder-chosen", [](const Page& p) {
      return p.by_role("file chooser", "Select Velmoran client folder") == nullptr;
    }, 60s);
  }

  ::testing::AssertionResult client_is(const std::string& release) const {
    for (const auto& rel : kTargets) {
      if (!fs::exists(client_ / rel)) return ::testing::AssertionFailure() << rel << " missing";
      if (read_text((client_ / rel).string()) != read_text(release + "/final/" + rel)) {
        return ::testing::AssertionFailure() << rel << " differs";
      }
    }
    return ::testing::AssertionSuccess();
  }
  bool marker_present() const { return fs::exists(client_ / kMarker); }
  std::size_t requests(const std::string& method, const std::string& path) const {
    return service_->requests_to(method, path).size();
  }
  std::size_t asset_requests() const {
    std::size_t n = 0;
    for (const auto& r : service_->requests()) {
      if (r.path.rfind("/content/assets/", 0) == 0) ++n;
    }
    return n;
  }

  // The service answers the first `passed` downloads of release files, then holds the next one's
  // answer at `gate` until the test opens it.
  void hold_release_file(const test_service::ScopedGate& gate, unsigned passed) {
    if (passed > 0) {
      test_service::Fault first;
      first.times = passed;
      service_->fault("GET", "/content/assets/*", first);
    }
    test_service::Fault held;
    held.gate = gate.name();
    held.times = 1;
    service_->fault("GET", "/content/assets/*", held);
  }

  // Update in the dock until ready, the progress watched. The answer to the first download of a
  // release file is held until the page shows the update under way, however fast it would run.
  void update_to_ready(const std::string& shot_name) {
    Page offered = step("update-offered", title_is("Update available", "Update"));
    watch_progress_ = true;
    client_progress_ = {};
    test_service::ScopedGate gate(*service_, "release-files");
    hold_release_file(gate, 0);
    click(offered, "main-action");
    step("updating", title_is("Updating client", "Updating…", false), 120s);
    gate.open();
    step(shot_name, title_is("Ready to play", "Play"), 240s);
    watch_progress_ = false;
    EXPECT_TRUE(titles_seen_.count("Updating client"));
  }

  fs::path root_, install_, client_, record_, content_, update_;
  std::string name_;
  std::unique_ptr<PlayerDesktop> desktop_;
  std::unique_ptr<test_service::TestService> service_;
  std::unique_ptr<Child> launcher_;
  int launcher_pid_ = 0;
  std::ostringstream transcript_;
  std::set<std::string> problems_, titles_seen_;
  std::vector<std::string> tolerated_;  // what a scenario expects the page to show after all
  std::vector<int> progress_seen_;
  std::ostringstream progress_log_;
  std::string step_name_;
  bool lost_ = false;
  bool watch_progress_ = false;
  struct Progress {
    int highest = 0;
    std::optional<int> fell;  // a lower value, read once
  };
  Progress client_progress_, banner_progress_;
};

// The whole first hour, on a desktop that reaches the service directly and on one whose
// HTTPS_PROXY names a proxy (tinyproxy on loopback, which tunnels each connection with CONNECT): the
// launcher, and the new launcher the updater starts, send every request through it.
class PlayerJourneyTest : public PlayerTest, public ::testing::WithParamInterface<bool> {
 protected:
  bool through_proxy() const { return GetParam(); }
  // The tunnels the proxy opened to the service so far; 0 without a proxy.
  std::size_t tunnels() const { return proxy_ ? proxy_->tunnels_to(service_->port()) : 0; }

  std::unique_ptr<test_service::TinyProxy> proxy_;
};

TEST_P(PlayerJourneyTest, FirstHourFromSignInToPlayAndLauncherUpdate) {
  serve(launcher_updates().current, driver_world().r1);
  // A home connection: the release's files arrive in pieces over a few seconds.
  test_service::Fault network;
  network.piece_size = 16384;
  network.piece_delay = 100ms;
  service_->fault("GET", "/content/assets/*", network);
  std::map<std::string, std::string> env;
  if (through_proxy()) {
    proxy_ = std::make_unique<test_service::TinyProxy>(service_->port());
    env["HTTPS_PROXY"] = proxy_->url();
  }
#ifdef QELVO_TEST_HOOKS
  // The updater the launcher update starts holds once the old launcher has ended and before it
  // changes the install, until the test has counted the old launcher's tunnels.
  const fs::path updater_held = root_ / "updater-held";
  const fs::path updater_go = root_ / "updater-go";
  env["QELVO_UPDATER_HOLD_AT"] = "archive-verified";
  env["QELVO_UPDATER_HOLD_UNTIL"] = updater_go.string();
  env["QELVO_UPDATER_HOLD_REACHED"] = updater_held.string();
#endif
  start_launcher(env);

  // A fresh data folder: the sign-in view.
  Page page = step("sign-in", [](const Page& p) {
    return p.shows("login-form") && p.enabled("login-button") && p.shows("login-username");
  });
  EXPECT_FALSE(page.shows("main-action"));
  EXPECT_EQ(page.text_of("login-button"), "Sign in");
  expect_painted(launcher_pid_);
  EXPECT_EQ(requests("POST", "/api/sessions/refresh"), 0u);  // nothing retained yet

  sign_in();
  page = step("signed-in-no-client", [](const Page& p) {
    return title_is("No client selected")(p) && p.enabled("select-game-folder") &&
           p.enabled("logout");
  });
  EXPECT_TRUE(page.enabled("logout"));
  EXPECT_FALSE(page.shows("login-form"));
  EXPECT_TRUE(page.enabled("select-game-folder"));
  EXPECT_FALSE(page.shows("status-copy"));  // the dock shows the folder button instead
  EXPECT_EQ(requests("POST", "/api/sessions"), 1u);
  EXPECT_GE(requests("GET", "/content/manifest"), 1u);
  const std::size_t signed_in_tunnels = tunnels();
  EXPECT_EQ(signed_in_tunnels > 0, through_proxy());

  // The folder dialog.
  click(page, "select-game-folder");
  page = step("folder-dialog", [](const Page& p) {
    return p.by_role("file chooser", "Select Velmoran client folder") != nullptr ||
           p.by_role("dialog", "Select Velmoran client folder") != nullptr;
  }, 120s);
  // The page renders the state the folder's save left (no check run yet: "Check interrupted") and
  // then asks for the status refresh; a page read in between sees that title for a moment.
  tolerated_ = {"status: Check interrupted"};
  choose_folder(client_);
  page = step("client-checked", title_is("Update available", "Update"));
  tolerated_.clear();
  EXPECT_EQ(json::parse(read_text((desktop_->app_dir() / "settings.json").string()))
                .value("clientRoot", ""),
            client_.string());

  // Verify every file from the settings.
  click(page, "settings-trigger");
  page = step("settings", [&](const Page& p) {
    return p.shows("settings-dialog") && p.enabled("force-full-verification");
  });
  EXPECT_EQ(page.text_of("launcher-update-status"), "Launcher is current.");
  watch_progress_ = true;
  client_progress_ = {};
  click(page, "force-full-verification");
  // The dialog closes at the click; the dock is back to "Update" once the command answered.
  step("verified", [](const Page& p) {
    return !p.shows("settings-dialog") && title_is("Update available", "Update")(p);
  }, 120s);
  watch_progress_ = false;

  // Update to the release.
  update_to_ready("ready-to-play");
  EXPECT_TRUE(client_is(driver_world().r1));
  EXPECT_FALSE(marker_present());
  EXPECT_GT(asset_requests(), 0u);
  EXPECT_FALSE(progress_seen_.empty());
  // The release's files come over connections of their own.
  const std::size_t updated_tunnels = tunnels();
  EXPECT_EQ(updated_tunnels > signed_in_tunnels, through_proxy());

  // Play: the stand-in game runs, the launcher locks, the game exits.
  page = step("before-play", title_is("Ready to play", "Play"));
  click(page, "main-action");
  page = step("game-running", title_is("Game running", "Playing", false), 90s);
  EXPECT_EQ(page.text_of("status-copy"), "");
  const std::string record = read_text(record_.string());
  EXPECT_NE(record.find("start\n"), std::string::npos) << record;
  EXPECT_NE(record.find("check ok\n"), std::string::npos) << record;
  ASSERT_EQ(service_->issued_tickets().size(), 1u);
  EXPECT_EQ(service_->issued_tickets()[0].username, "ann");
  end_the_game();
  page = step("game-exited", title_is("Ready to play", "Play"), 60s);
  EXPECT_NE(read_text(record_.string()).find("end\n"), std::string::npos);

  // The launcher update, found through "Check now" and installed from the banner.
  serve(launcher_updates().next, driver_world().r1);
  click(page, "settings-trigger");
  page = step("settings-again", [](const Page& p) { return p.enabled("check-launcher-update"); });
  click(page, "check-launcher-update");
  step("launcher-update-found", [](const Page& p) {
    return p.text_of("launcher-update-status") == "Launcher 0.3.21 is ready to download.";
  });
  // The open dialog keeps the rest of the page out of reach; Escape closes it.
  desktop_->key("Escape");
  page = step("launcher-update-offered", [](const Page& p) {
    return !p.shows("settings-dialog") &&
           p.text_of("launcher-update-title") == "Launcher 0.3.21 is available" &&
           p.enabled("install-launcher-update");
  });
  const int old_pid = launcher_pid_;
  const std::size_t before_update_tunnels = tunnels();
  click(page, "install-launcher-update");
#ifdef QELVO_TEST_HOOKS
  // The updater holds: the old launcher has ended, and no new one runs yet, so every tunnel so far
  // is the old launcher's, the archive's download among them. The hold ends by itself after a
  // while: a count made once a new launcher runs tells nothing apart, and is left unused.
  ASSERT_TRUE(wait_until([&] { return fs::exists(updater_held); }, 120s));
  ASSERT_TRUE(process_ended(old_pid));
  const std::size_t old_launcher_tunnels = tunnels();
  const auto launchers_running = [&] {
    std::vector<int> launchers;
    for (int pid : processes_in(install_)) {
      std::error_code ec;
      const fs::path exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
      if (!ec && exe.filename().string().rfind("qelvo-launcher.exe", 0) == 0) {
        launchers.push_back(pid);
      }
    }
    return launchers;
  };
  const bool counted_before_restart = launchers_running().empty();
  EXPECT_EQ(old_launcher_tunnels > before_update_tunnels, through_proxy());
  serve(launcher_updates().after, driver_world().r1);
  write_text(updater_go.string(), "");
#endif
  step("launcher-updating", [&](const Page& p) {
    const std::string title = p.text_of("launcher-update-title");
    return title.rfind("Downloading launcher", 0) == 0 || title.rfind("Installing launcher", 0) == 0 ||
           process_ended(old_pid);
  }, 60s);
  ASSERT_TRUE(wait_until([&] { return process_ended(old_pid); }, 60s));
#ifndef QELVO_TEST_HOOKS
  serve(launcher_updates().after, driver_world().r1);
#endif
  ChildResult ended = launcher_->finish(30s);
  EXPECT_EQ(ended.exit_code, 0) << ended.err;

  // The updater starts the new launcher, which signs in with the retained session.
  page = step("new-launcher", [&](const Page& p) {
    const auto pids = p.launcher_pids();
    return std::any_of(pids.begin(), pids.end(), [&](int pid) { return pid != old_pid; }) &&
           p.text_of("status-title") == "Ready to play" && p.enabled("main-action");
  }, 120s);
  const auto new_pids = page.launcher_pids();
  ASSERT_EQ(new_pids.size(), 1u);
  EXPECT_NE(new_pids[0], old_pid);
  expect_painted(new_pids[0]);
  EXPECT_FALSE(page.shows("launcher-update"));
  EXPECT_EQ(read_text((install_ / "qelvo-launcher.exe").string()), launcher_updates().new_launcher);
  EXPECT_EQ(read_text((install_ / "qelvo-launcher-updater.exe").string()),
            launcher_updates().new_updater);
  EXPECT_FALSE(fs::exists(install_ / ".qelvo-launcher-update"));
  EXPECT_GE(requests("POST", "/api/sessions/refresh"), 1u);
  EXPECT_TRUE(client_is(driver_world().r1));
#ifdef QELVO_TEST_HOOKS
  // The new launcher's own requests went through the proxy as well.
  if (counted_before_restart) {
    EXPECT_EQ(tunnels() > old_launcher_tunnels, through_proxy()) << (proxy_ ? proxy_->log() : "");
  } else {
    transcript_ << "the updater's hold ended before the old launcher's tunnels were counted\n";
  }
#else
  // Without the updater's hold point the new launcher's tunnels are not told apart from the
  // archive's download.
  EXPECT_EQ(tunnels() > before_update_tunnels, through_proxy());
#endif
}

INSTANTIATE_TEST_SUITE_P(Desktops, PlayerJourneyTest, ::testing::Bool(), [](const auto& info) {
  return info.param ? std::string("ThroughAProxy") : std::string("Direct");
});

// An update interrupted three times: the launcher killed while the release downloads, closed by
// the player just before the update changes the client folder, and killed during the install
// (right after the install marker is written). Each next start recovers: the retained session
// signs in, the interrupted install is finished, and the client reaches ready.
TEST_F(PlayerTest, UpdateInterruptedMidDownloadOnCloseAndMidInstallRecoversAtTheNextStart) {
#ifndef QELVO_TEST_HOOKS
  GTEST_SKIP() << "the update's hold and fault points are compiled only into test builds";
#else
  serve(launcher_updates().current, driver_world().r1);
  // The player chose the client folder on an earlier day.
  std::ofstream(desktop_->app_dir() / "settings.json")
      << json({{"apiBaseUrl", service_->base_url()}, {"clientRoot", client_.string()}}).dump(2)
      << "\n";
  const std::string pristine_pak = read_text((client_ / "game_pak").string());
  // The first release file arrives and the second is held: the launcher is caught in the middle
  // of the download, however fast it runs.
  test_service::ScopedGate second_file(*service_, "second-file");
  hold_release_file(second_file, 1);

  start_launcher();
  Page page = step("sign-in", [](const Page& p) { return p.enabled("login-button"); });
  sign_in();
  page = step("update-offered", title_is("Update available", "Update"));
  watch_progress_ = true;
  click(page, "main-action");
  ASSERT_TRUE(second_file.wait_until_held(1, 120s));
  step("downloading", [](const Page& p) { return p.text_of("status-title") == "Updating client"; });
  watch_progress_ = false;
  ::kill(launcher_pid_, SIGKILL);
  launcher_->finish(30s);
  step("killed-mid-download", [](const Page& p) { return p.launcher_pids().empty(); }, 120s);
  second_file.open();  // its asker is gone
  EXPECT_FALSE(marker_present());
  EXPECT_EQ(read_text((client_ / "game_pak").string()), pristine_pak);
  service_->clear_faults();

  // The next start signs in by itself and offers the update again, which completes.
  start_launcher();
  update_to_ready("ready-after-download-kill");
  EXPECT_TRUE(client_is(driver_world().r1));
  EXPECT_FALSE(marker_present());

  // The player closes the launcher; a new release is out.
  EXPECT_TRUE(desktop_->close_window(launcher_pid_));
  ChildResult closed = launcher_->finish(60s);
  EXPECT_EQ(closed.exit_code, 0) << closed.err;
  serve(launcher_updates().current, driver_world().r2);

  // The player closes the launcher while the update is about to change the client folder (the
  // test build holds it there): the update is asked to stop, the launcher ends normally, and
  // nothing half-made stays behind; the client is still at release 1.
  const fs::path hold = root_ / "preparation-hold";
  start_launcher({{"QELVO_UPDATE_HOLD_BEFORE_PREPARATION", hold.string()}});
  page = step("release-2-offered", title_is("Update available", "Update"));
  click(page, "main-action");
  ASSERT_TRUE(wait_until([&] { return read_text(hold.string()) == "held\n"; }, 120s));
  step("closing-during-update", title_is("Updating client"));
  EXPECT_TRUE(desktop_->close_window(launcher_pid_));
  ChildResult stopped = launcher_->finish(60s);
  EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
  EXPECT_EQ(read_text(hold.string()), "held\nstop requested\n");
  EXPECT_FALSE(marker_present());
  EXPECT_TRUE(client_is(driver_world().r1));
  std::vector<std::string> half_made;
  for (const fs::path& folder : {client_, desktop_->app_dir()}) {
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(folder, ec)) {
      const std::string name = e.path().filename().string();
      if (name.ends_with(".qelvo-sparse-stage") || name.ends_with(".qelvo-repair-stage")) {
        half_made.push_back(e.path().string());
      }
    }
  }
  EXPECT_EQ(half_made, std::vector<std::string>{});

  // This start dies during the install, right after its marker.
  start_launcher({{"QELVO_UPDATE_FAULT_AFTER_MARKER", "1:kill"}});
  page = step("release-2-offered-again", title_is("Update available", "Update"));
  client_progress_ = {};
  watch_progress_ = true;
  click(page, "main-action");
  const int killed = launcher_pid_;
  ASSERT_TRUE(wait_until([&] { return process_ended(killed); }, 120s));
  watch_progress_ = false;
  launcher_->finish(30s);
  step("killed-mid-install", [](const Page& p) { return p.launcher_pids().empty(); }, 120s);
  ASSERT_TRUE(marker_present());
  EXPECT_FALSE(client_is(driver_world().r2));

  // The next start finishes the install and reaches ready.
  titles_seen_.clear();
  start_launcher();
  step("recovered", title_is("Ready to play", "Play"), 180s);
  EXPECT_FALSE(marker_present());
  EXPECT_TRUE(client_is(driver_world().r2));
#endif
}

// The player closes the launcher while the game runs: the launcher ends at once with 0 and leaves
// the game running, holding nothing; the next start signs in by itself and shows the running
// client.
TEST_F(PlayerTest, ClosingTheWindowWhileTheGameRunsEndsTheLauncherAndTheGameRunsOn) {
  serve(launcher_updates().current, driver_world().r1);
  // The client at the release, chosen on an earlier day.
  for (const auto& rel : kTargets) {
    fs::copy_file(driver_world().r1 + "/final/" + rel, client_ / rel,
                  fs::copy_options::overwrite_existing);
  }
  std::ofstream(desktop_->app_dir() / "settings.json")
      << json({{"apiBaseUrl", service_->base_url()}, {"clientRoot", client_.string()}}).dump(2)
      << "\n";
  // The game runs far longer than the test waits for anything.
  const std::map<std::string, std::string> long_game = {
      {"QELVO_STAND_IN_GAME_DELAY_MS", "900000"}};
  start_launcher(long_game);
  step("sign-in", [](const Page& p) { return p.enabled("login-button"); });
  sign_in();
  Page page = step("ready", title_is("Ready to play", "Play"), 120s);
  click(page, "main-action");
  step("game-running", title_is("Game running", "Playing", false), 90s);
  const std::vector<int> games = processes_in(client_ / "bin32");
  ASSERT_EQ(games.size(), 1u);
  const int game = games[0];

  // The player closes the window: the launcher ends with 0 (it is not kept by the game).
  ASSERT_TRUE(desktop_->close_window(launcher_pid_));
  ChildResult closed = launcher_->finish(60s);
  EXPECT_EQ(closed.exit_code, 0) << closed.err;
  step("closed", [](const Page& p) { return p.launcher_pids().empty(); }, 120s);
  EXPECT_FALSE(process_ended(game));
  // The launcher holds nothing any more: launch.lock and instance.lock are free.
  for (const char* name : {"launch.lock", "instance.lock"}) {
    auto attempt = lock_attempt_elsewhere(desktop_->app_dir() / name);
    ASSERT_TRUE(attempt) << name << ": " << attempt.error().text();
    EXPECT_EQ(*attempt, platform::LockAttempt::Acquired) << name << " is still locked";
  }

  // The next start opens its window, signs in with the retained session, and its client check
  // stops at the running client: "Check interrupted" with the running-client text and Retry.
  tolerated_ = {"action-error: " + std::string(kClientRunning), "status: Check interrupted"};
  start_launcher(long_game);
  page = step("running-client", [](const Page& p) {
    return title_is("Check interrupted", "Retry")(p) &&
           p.text_of("action-error") == kClientRunning && p.enabled("logout");
  }, 120s);
  expect_painted(launcher_pid_);
  EXPECT_FALSE(process_ended(game));
}

// The restart scenarios run in rows side by side, each on a desktop of its own with its own
// service, client and launcher; each row makes restart_count() starts, so a scenario makes
// kRestartRows times as many. QELVO_E2E_RESTARTS sets another count per row (a longer run by hand,
// for example 100).
constexpr int kRestartRows = 4;
int restart_count() {
  const char* env = std::getenv("QELVO_E2E_RESTARTS");
  const int n = env != nullptr ? std::atoi(env) : 0;
  return n > 0 ? n : 5;
}

// A start with a retained session always ends on the newest state, however the answers and the
// events of the start-up race: the client's status with the main action and Sign out enabled, and
// still so a moment later (a stale event arriving after the answer would turn it back into
// "Checking client" with everything disabled).
class RestartTest : public PlayerTest {
 protected:
  void SetUp() override {
    PlayerTest::SetUp();
    if (IsSkipped()) return;
    serve(launcher_updates().current, driver_world().r1);
    std::ofstream(desktop_->app_dir() / "settings.json")
        << json({{"apiBaseUrl", service_->base_url()}, {"clientRoot", client_.string()}}).dump(2)
        << "\n";
  }

  static std::function<bool(const Page&)> settled(const std::string& title,
                                                  const std::string& action) {
    return [=](const Page& p) {
      return title_is(title, action)(p) && p.enabled("logout") && !p.shows("login-form");
    };
  }

  // Whether nothing the launcher produced is still on its way to the page, by its start-up trace
  // (QELVO_STARTUP_TRACE=1): every command has ended and its answer has been handed to its page or
  // released, and the page shown now has evaluated every script sent to it (the events, and the
  // checkpoint after each answer at which the page takes the answer). Whatever those carried has
  // then been rendered.
  bool nothing_on_its_way() {
    std::map<std::string, int> count;  // by step; the scripts by step and page
    std::istringstream trace(launcher_->err_so_far());
    for (std::string line; std::getline(trace, line);) {
      std::istringstream words(line);  // "startup-trace <ms> <step> [<detail>]"
      std::string tag, ms, step, detail;
      if (!(words >> tag >> ms >> step) || tag != "startup-trace") continue;
      words >> detail;
      ++count[step.rfind("script-", 0) == 0 ? step + " " + detail : step];
    }
    const std::string page = std::to_string(count["page-ended"]);
    return count["command-start"] == count["command-end"] &&
           count["command-end"] == count["answer-delivered"] + count["answer-released"] &&
           count["script-sent " + page] == count["script-done " + page];
  }

  // Waits until nothing is on its way to the page any more (see nothing_on_its_way), then reads
  // the page: what it shows then is what it keeps.
  Page page_at_rest() {
    EXPECT_TRUE(wait_until([&] { return nothing_on_its_way(); }, 120s))
        << "the launcher still had something on its way to the page:\n"
        << launcher_->err_so_far();
    Page page = desktop_->read_page();
    observe(page);
    return page;
  }

  // Closes the launcher and starts it again, restart_count() times; every start must settle on
  // `title` with `action`, and still show it once nothing is on its way to the page any more. A
  // start settles within seconds; one that has not after two minutes (a limit for a machine with
  // one busy CPU) is reported with what the launcher was doing.
  void restart_repeatedly(const std::string& title, const std::string& action) {
    const int starts = restart_count();
    int settled_starts = 0;
    std::chrono::milliseconds slowest{0};
    for (int i = 1; i <= starts && !lost_; ++i) {
      EXPECT_TRUE(desktop_->close_window(launcher_pid_));
      ChildResult closed = launcher_->finish(60s);
      EXPECT_EQ(closed.exit_code, 0) << closed.err;
      const auto began = std::chrono::steady_clock::now();
      start_launcher({{"QELVO_STARTUP_TRACE", "1"}});
      step("start-" + std::to_string(i), settled(title, action), 120s);
      if (lost_) {
        report_slow_start(i, began);
        break;
      }
      slowest = std::max(slowest, std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::steady_clock::now() - began));
      // Whatever was still on its way has arrived: the page must not have moved.
      Page later = page_at_rest();
      if (settled(title, action)(later)) {
        ++settled_starts;
      } else {
        ADD_FAILURE() << "start " << i << " of " << starts << " left \"" << title
                      << "\"; the page:\n" << later.summary();
        lost_ = true;
      }
    }
    std::fprintf(stderr, "%d of %d starts ended on \"%s\"; the slowest settled after %lld ms\n",
                 settled_starts, starts, title.c_str(), static_cast<long long>(slowest.count()));
  }

  // What the launcher of a start that did not settle was doing, read while it still runs: its
  // standard error so far (the start-up trace, each step stamped in milliseconds of the monotonic
  // clock the start's own stamp is given in) and the stacks of its threads.
  void report_slow_start(int start, std::chrono::steady_clock::time_point began) {
    const auto began_ms = std::chrono::duration<double, std::milli>(began.time_since_epoch());
    ADD_FAILURE() << "start " << start << " (launched at " << began_ms.count()
                  << " ms) did not settle; the launcher's standard error:\n"
                  << launcher_->err_so_far() << "\nthe threads of the launcher (process "
                  << launcher_pid_ << "):\n"
                  << thread_stacks(launcher_pid_);
  }
};

class RestartRowTest : public RestartTest, public ::testing::WithParamInterface<int> {};

TEST_P(RestartRowTest, EveryRestartWithAClientAtTheReleaseEndsReady) {
  start_launcher();
  step("sign-in", [](const Page& p) { return p.enabled("login-button"); });
  sign_in();
  update_to_ready("ready");
  ASSERT_TRUE(client_is(driver_world().r1));
  restart_repeatedly("Ready to play", "Play");
}

TEST_P(RestartRowTest, EveryRestartWithADamagedClientEndsOnTheRepair) {
  // The client at the release, then one of its managed files damaged.
  for (const auto& rel : kTargets)
    fs::copy_file(driver_world().r1 + "/final/" + rel, client_ / rel,
                  fs::copy_options::overwrite_existing);
  {
    std::fstream damaged(client_ / "bin32/crysystem.dll",
                         std::ios::in | std::ios::out | std::ios::binary);
    damaged.seekp(16);
    damaged.write("damaged", 7);
  }
  start_launcher();
  step("sign-in", [](const Page& p) { return p.enabled("login-button"); });
  sign_in();
  step("repair-offered", settled("Repair required", "Repair"), 120s);
  restart_repeatedly("Repair required", "Repair");
}

INSTANTIATE_TEST_SUITE_P(Rows, RestartRowTest, ::testing::Range(1, kRestartRows + 1),
                         [](const auto& info) { return "row" + std::to_string(info.param); });

// The process that draws the launcher's page ends (a crash inside the engine, the memory limit,
// the system's out-of-memory killer): the tests find it among the launcher's descendants and end
// it with SIGKILL or SIGABRT (a SIGSEGV sent from outside is taken by the engine's own fault
// handler and the process goes on). The window loads the page again and shows the launcher's state
// as it is; the back end's work goes on; each end is one line of the error log. The third end
// within a minute gives up on the page: a native message takes the view's place.
class PageProcessTest : public RestartTest {
 protected:
  static constexpr const char* kPageProcess = "WebKitWebProces";  // the name, cut to 15 bytes

  // The client at the release, chosen on an earlier day.
  void client_at_release() {
    for (const auto& rel : kTargets) {
      fs::copy_file(driver_world().r1 + "/final/" + rel, client_ / rel,
                    fs::copy_options::overwrite_existing);
    }
  }

  // Ends the launcher's page process with `signal` as soon as one runs that has not been ended
  // before, and waits until it is gone.
  void end_page_process(int signal) {
    std::vector<int> found;
    ASSERT_TRUE(wait_until(
        [&] {
          found.clear();
          for (int pid : descendants_named(launcher_pid_, kPageProcess)) {
            if (!ended_.count(pid)) found.push_back(pid);
          }
          return !found.empty();
        },
        60s))
        << "no page process runs below the launcher";
    ASSERT_EQ(found.size(), 1u);
    ::kill(found[0], signal);
    ended_.insert(found[0]);
    ASSERT_TRUE(wait_until([&] { return process_ended(found[0]); }, 30s));
    transcript_ << "page process " << found[0] << " ended with signal " << signal << "\n";
  }

  // The lines of the error log that record an end of the page's process.
  std::vector<std::string> page_end_lines() const {
    std::vector<std::string> lines;
    std::istringstream log(read_text((desktop_->app_dir() / "logs/launcher-errors.log").string()));
    for (std::string line; std::getline(log, line);) {
      if (line.find(" page process: crashed ") != std::string::npos) lines.push_back(line);
    }
    return lines;
  }

  // The window shows the page again with `title` and `action` (enabled). It does within seconds
  // of the end; the limit of two minutes is for a machine with one busy CPU.
  void comes_back(const std::string& name, const std::string& title, const std::string& action) {
    const auto ended = std::chrono::steady_clock::now();
    step(name, settled(title, action), 120s);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - ended);
    transcript_ << name << " after " << took.count() << " ms\n";
  }

  void close_and_start_again(const std::map<std::string, std::string>& extra = {}) {
    EXPECT_TRUE(desktop_->close_window(launcher_pid_));
    ChildResult closed = launcher_->finish(60s);
    EXPECT_EQ(closed.exit_code, 0) << closed.err;
    start_launcher(extra);
  }

  // The client at the release and the player signed in at Ready; then the launcher is closed and
  // started again with `extra` in its environment, its retained session signing it in.
  void ready_then_start_again(const std::map<std::string, std::string>& extra) {
    client_at_release();
    start_launcher();
    step("sign-in", [](const Page& p) { return p.enabled("login-button"); });
    sign_in();
    step("ready", settled("Ready to play", "Play"), 120s);
    close_and_start_again(extra);
  }

  std::set<int> ended_;
};

// Busy loops beside the test, so the page's new process starts on a loaded machine. They run at
// the lowest priority, as other work a player leaves running would: a page whose own process runs
// low as well shares the CPU with them instead of waiting behind them. Each loop is bounded in
// count and ends with this object (a Child is killed when it goes).
class CpuLoad {
 public:
  explicit CpuLoad(int loops) {
    for (int i = 0; i < loops; ++i) {
      loops_.push_back(std::make_unique<Child>(
          std::vector<std::string>{"/usr/bin/nice", "-n", "19", "/bin/sh", "-c",
                                   "i=0; while [ $i -lt 1000000000 ]; do i=$((i+1)); done"},
          std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"}}));
    }
  }

 private:
  std::vector<std::unique_ptr<Child>> loops_;
};

// Before the first answer of a start, then at Ready twenty times in a row under load (two ends per
// start: a third within a minute would give up on the page).
TEST_F(PageProcessTest, AnEndBeforeTheFirstAnswerOrAtReadyComesBackReady) {
  // A start with the retained session whose page process ends as soon as its page is committed,
  // before the page's first command is answered.
  ready_then_start_again({{"QELVO_STARTUP_TRACE", "1"}});
  ASSERT_TRUE(wait_until(
      [&] { return launcher_->err_so_far().find(" load-committed") != std::string::npos; }, 60s));
  end_page_process(SIGABRT);
  const std::string trace = launcher_->err_so_far();
  transcript_ << "answers before the end: "
              << (trace.find(" answer-delivered") != std::string::npos ? "some" : "none") << "\n";
  comes_back("early-end", "Ready to play", "Play");
  EXPECT_EQ(page_end_lines().size(), 1u);

  // restart_count() ends at Ready (20 unless QELVO_E2E_RESTARTS asks for more), two per start.
  CpuLoad load(2);
  const int at_ready = restart_count();
  int ends = 1;
  for (int start = 1; 2 * (start - 1) < at_ready && !lost_; ++start) {
    close_and_start_again({{"QELVO_STARTUP_TRACE", "1"}});
    step("start-" + std::to_string(start), settled("Ready to play", "Play"), 120s);
    for (int i = 1; i <= 2 && ends - 1 < at_ready && !lost_; ++i) {
      end_page_process(i == 1 ? SIGKILL : SIGABRT);
      ++ends;
      comes_back("ready-again-" + std::to_string(start) + "-" + std::to_string(i), "Ready to play",
                 "Play");
    }
  }
  // Nothing still on its way moves the page.
  EXPECT_TRUE(settled("Ready to play", "Play")(page_at_rest()));
  EXPECT_EQ(page_end_lines().size(), static_cast<std::size_t>(ends));
  EXPECT_EQ(ends, 1 + at_ready);
  std::fprintf(stderr, "%d ends of the page process at Ready, each followed by the page again\n",
               ends - 1);
}

// An answer owed to the page at the moment its process ends: the test build holds the first
// page's `initialize` answer back until the end, so it is queued while the dead view is still in
// the window. It is released without reaching the dead page, nothing more is sent to the dead
// view, and the new page shows Ready. The start-up trace tells which page each script went to.
TEST_F(PageProcessTest, AnAnswerOwedAtTheEndIsReleasedAndTheNewPageShowsReady) {
#ifndef QELVO_TEST_HOOKS
  GTEST_SKIP() << "the answer's hold point is compiled only into test builds";
#else
  ready_then_start_again(
      {{"QELVO_STARTUP_TRACE", "1"}, {"QELVO_SHELL_HOLD_ANSWER", "initialize"}});
  ASSERT_TRUE(wait_until(
      [&] { return launcher_->err_so_far().find(" answer-held initialize\n") != std::string::npos; },
      60s))
      << launcher_->err_so_far();
  end_page_process(SIGKILL);
  comes_back("ready-after-end", "Ready to play", "Play");

  const std::string trace = launcher_->err_so_far();
  const std::size_t ended = trace.find(" page-ended 0\n");
  ASSERT_NE(ended, std::string::npos) << trace;
  EXPECT_NE(trace.find(" answer-released initialize\n", ended), std::string::npos) << trace;
  EXPECT_EQ(trace.find(" answer-delivered initialize\n"), std::string::npos) << trace;
  EXPECT_EQ(trace.find(" script-sent 0\n", ended), std::string::npos)
      << "a script went to the dead page's view:\n" << trace;
  EXPECT_NE(trace.find(" script-sent 1\n", ended), std::string::npos) << trace;
  EXPECT_EQ(page_end_lines().size(), 1u);
#endif
}

// A command in flight when the page's process ends: its answer, owed to the ended page, is
// released, and the new page takes in its place the launcher's state as the command left it,
// whether the command succeeded or failed (and after a command that changes the settings, the
// settings as it left them). The test build holds the command in flight (its hold point writes
// "held" into a file and waits for "go"); the page's process ends and the new page shows the state
// while held; the world changes; the command is let go. With no command from the test and nothing
// else emitted, the new page then shows the state the command left, and keeps it.
enum class OwedStart {
  Play,          // Play at Ready, held right before its ticket request
  OtherFolder,   // a copy of the client folder saved in the settings at Ready, held before the
                 // command's body
  TitleBarOff,   // the settings' title-bar box cleared at Ready, held before the command's body
  SignIn,        // the sign-in of a fresh start, held before the command's body
  Update,        // the update offered, held right before it changes the client folder
};
enum class OwedChange { Nothing, RefuseTicket, StopService };
enum class OwedView {
  SignIn,            // the sign-in form, Sign in enabled
  SignInBlocked,     // the sign-in form under the maintenance banner
  Ready,             // Ready to play with Play and Sign out enabled
  Launching,         // Launching game, Launching... disabled
  Updating,          // Updating client
  CheckInterrupted,  // no client contract: the client check to run again, Retry enabled
  ClientNotReady,    // the contract kept, the client's state dropped: Retry enabled
  Maintenance,       // the maintenance banner, Sign out enabled
};
// The settings the new page shows once the command has ended.
enum class OwedSettings {
  AsBefore,     // not looked at: the command changes no setting
  OtherFolder,  // the folder field and the client details name the copy of the client folder
  NoTitleBar,   // the title-bar box is clear
};

struct OwedAnswer {
  const char* name;
  const char* command;
  OwedStart start;
  OwedChange change;
  OwedView held;   // the new page while the command is held
  OwedView ended;  // the new page once the command has ended
  OwedSettings settings = OwedSettings::AsBefore;
};

class OwedAnswerTest : public PageProcessTest, public ::testing::WithParamInterface<OwedAnswer> {
 protected:
  static std::function<bool(const Page&)> shows(OwedView view) {
    switch (view) {
      case OwedView::SignIn:
        return [](const Page& p) { return p.enabled("login-button") && !p.shows("maintenance"); };
      case OwedView::SignInBlocked:
        return [](const Page& p) { return p.shows("login-form") && p.shows("maintenance"); };
      case OwedView::Ready:
        return [](const Page& p) {
          return settled("Ready to play", "Play")(p) && !p.shows("maintenance");
        };
      case OwedView::Launching:
        return title_is("Launching game", "Launching…", false);
      case OwedView::Updating:
        return [](const Page& p) { return p.text_of("status-title") == "Updating client"; };
      case OwedView::CheckInterrupted:
        return settled("Check interrupted", "Retry");
      case OwedView::ClientNotReady:
        return settled("Client not ready", "Retry");
      case OwedView::Maintenance:
        return [](const Page& p) { return p.shows("maintenance") && p.enabled("logout"); };
    }
    return {};
  }

#ifdef QELVO_TEST_HOOKS
  // Starts the launcher with the hold on `hold` and has the player start the command.
  void start_held(OwedStart start, const fs::path& hold) {
    const std::map<std::string, std::string> trace = {{"QELVO_STARTUP_TRACE", "1"}};
    auto with = [&](const char* variable, const std::string& value) {
      std::map<std::string, std::string> env = trace;
      env[variable] = value;
      return env;
    };
    switch (start) {
      case OwedStart::Play:
        ready_then_start_again(with("QELVO_PLAY_HOLD", "before-ticket:" + hold.string()));
        click(step("ready-again", settled("Ready to play", "Play"), 120s), "main-action");
        return;
      case OwedStart::OtherFolder:
        ready_then_start_again(with("QELVO_COMMAND_HOLD", "set_client_root:" + hold.string()));
        fs::copy(client_, other_client(), fs::copy_options::recursive);
        click(step("ready-again", settled("Ready to play", "Play"), 120s), "settings-trigger");
        step("settings", [](const Page& p) { return p.enabled("save-client-root"); });
        fill("client-root", other_client().string(), false);
        click(desktop_->read_page(), "save-client-root");
        return;
      case OwedStart::TitleBarOff:
        ready_then_start_again(
            with("QELVO_COMMAND_HOLD", "set_window_decorations:" + hold.string()));
        click(step("ready-again", settled("Ready to play", "Play"), 120s), "settings-trigger");
        step("settings", [](const Page& p) { return p.enabled("save-client-root"); });
        toggle_title_bar();
        return;
      case OwedStart::SignIn:
        start_launcher(with("QELVO_COMMAND_HOLD", "login:" + hold.string()));
        step("sign-in", [](const Page& p) { return p.enabled("login-button"); });
        sign_in();
        return;
      case OwedStart::Update:
        start_launcher(with("QELVO_UPDATE_HOLD_BEFORE_PREPARATION", hold.string()));
        step("sign-in", [](const Page& p) { return p.enabled("login-button"); });
        sign_in();
        click(step("update-offered", title_is("Update available", "Update")), "main-action");
        return;
    }
  }
#endif

  fs::path other_client() const { return root_ / "games" / "velmoran-copy"; }

  // Clears the title-bar box of the open settings with the keyboard: the box may lie below the
  // window's edge until it has the focus, which a click puts into the folder field and each Tab
  // moves on by one control (read back before the next Tab, so a key the busy page lost is
  // pressed again rather than miscounted).
  void toggle_title_bar() {
    click(desktop_->read_page(), "client-root");
    // The focused control: the last focused element in the tree's order (the view around the
    // page reports the focus too).
    auto focus_of = [](const Page& p) {
      std::string focus;
      for (const PageElement& e : p.elements) {
        if (e.focused) focus = e.role + " " + e.id + " " + e.name;
      }
      return focus;
    };
    std::string at;
    bool reached = false;
    for (int tab = 0; tab < 12 && !reached; ++tab) {
      bool moved = false;
      const Page page = desktop_->wait_for(
          [&](const Page& p) { return !focus_of(p).empty() && focus_of(p) != at; }, 10s, &moved);
      at = focus_of(page);
      transcript_ << "focus: " << at << "\n";
      const PageElement* box = page.by_id("window-decorations");
      reached = box != nullptr && box->focused;
      if (!reached) desktop_->key("Tab");
    }
    ASSERT_TRUE(reached) << "Tab does not reach the title-bar box";
    desktop_->key("space");
  }

  // Once the command has ended: the settings the new page shows, read again until the event that
  // took the answer's place has reached the page; then the settings file, which the command saved
  // before that event left.
  void expect_settings(OwedSettings settings) {
    if (settings == OwedSettings::AsBefore) return;
    click(step("settings-trigger", [](const Page& p) { return p.enabled("settings-trigger"); }),
          "settings-trigger");
    const std::string folder = other_client().string();
    if (settings == OwedSettings::NoTitleBar) {
      step("settings-title-bar-off", [](const Page& p) {
        const PageElement* box = p.by_id("window-decorations");
        return box != nullptr && !box->checked;
      });
    } else {
      step("settings-other-folder",
           [&](const Page& p) { return p.text_of("client-root") == folder; });
      desktop_->key("Escape");
      click(step("settings-closed", [](const Page& p) {
        return !p.shows("settings-dialog") && p.enabled("show-client-details");
      }), "show-client-details");
      step("details-other-folder",
           [&](const Page& p) { return p.text_of("installation-path") == folder; });
    }
    const json saved = json::parse(read_text((desktop_->app_dir() / "settings.json").string()));
    if (settings == OwedSettings::NoTitleBar) {
      EXPECT_EQ(saved.value("windowDecorations", true), false) << saved.dump();
    } else {
      EXPECT_EQ(saved.value("clientRoot", ""), folder) << saved.dump();
    }
  }

  void change_world(OwedChange change) {
    if (change == OwedChange::RefuseTicket) {
      test_service::Fault refused;
      refused.status = 404;
      service_->fault("POST", "/api/launch-tickets", refused);
    } else if (change == OwedChange::StopService) {
      service_->stop();
    }
  }
};

TEST_P(OwedAnswerTest, TheNewPageShowsTheStateTheCommandLeft) {
#ifndef QELVO_TEST_HOOKS
  GTEST_SKIP() << "the commands' hold points are compiled only into test builds";
#else
  const OwedAnswer& row = GetParam();
  tolerated_ = {"maintenance", "status: Check interrupted", "status: Client not ready"};
  const fs::path hold = root_ / "command-hold";
  start_held(row.start, hold);
  ASSERT_TRUE(wait_until([&] { return read_text(hold.string()) == "held\n"; }, 120s))
      << row.command << " was not held";
  end_page_process(SIGKILL);
  step("held-after-end", shows(row.held), 120s);
  EXPECT_FALSE(nothing_on_its_way()) << "the held command is not seen on its way";
  change_world(row.change);
  write_text(hold.string(), "go\n");
  step("ended", shows(row.ended), 120s);
  // Nothing still on its way moves the page.
  EXPECT_TRUE(shows(row.ended)(page_at_rest()));
  expect_settings(row.settings);

  const std::string trace = launcher_->err_so_far();
  const std::size_t ended = trace.find(" page-ended 0\n");
  ASSERT_NE(ended, std::string::npos) << trace;
  EXPECT_NE(trace.find(" answer-released " + std::string(row.command) + "\n", ended),
            std::string::npos)
      << trace;
#endif
}

void PrintTo(const OwedAnswer& row, std::ostream* out) { *out << row.name; }

std::string owed_answer_name(const ::testing::TestParamInfo<OwedAnswer>& info) {
  return info.param.name;
}

// Play fails at its ticket request: refused (Play is abandoned: the client's state is dropped, to
// be checked again) or the service unreachable (maintenance). Play's failure emits nothing: only
// its answer carried it.
INSTANTIATE_TEST_SUITE_P(
    PlayHeldAtItsTicket, OwedAnswerTest,
    ::testing::Values(OwedAnswer{"TicketRefused", "play", OwedStart::Play, OwedChange::RefuseTicket,
                                 OwedView::Launching, OwedView::ClientNotReady},
                      OwedAnswer{"ServiceStopped", "play", OwedStart::Play, OwedChange::StopService,
                                 OwedView::Launching, OwedView::Maintenance}),
    owed_answer_name);

// An update failing after it prepared the files (the service gone before its final check), a
// sign-in failing on a service gone, another folder saved at Ready (its answer is the settings,
// while it resets the client's state, which the client check is then to settle again), and the
// title bar turned off at Ready: the new page shows the settings as the command left them.
INSTANTIATE_TEST_SUITE_P(OtherCommands, OwedAnswerTest,
                         ::testing::Values(OwedAnswer{"UpdateFailing", "update_client",
                                                      OwedStart::Update, OwedChange::StopService,
                                                      OwedView::Updating, OwedView::Maintenance},
                                           OwedAnswer{"SignInFailing", "login", OwedStart::SignIn,
                                                      OwedChange::StopService, OwedView::SignIn,
                                                      OwedView::SignInBlocked},
                                           OwedAnswer{"OtherFolderSaved", "set_client_root",
                                                      OwedStart::OtherFolder, OwedChange::Nothing,
                                                      OwedView::Ready, OwedView::CheckInterrupted,
                                                      OwedSettings::OtherFolder},
                                           OwedAnswer{"TitleBarTurnedOff", "set_window_decorations",
                                                      OwedStart::TitleBarOff, OwedChange::Nothing,
                                                      OwedView::Ready, OwedView::Ready,
                                                      OwedSettings::NoTitleBar}),
                         owed_answer_name);

// During an update with its progress shown, and while the game runs: the update finishes with
// its files intact, the game's end is still reported.
TEST_F(PageProcessTest, AnEndDuringAnUpdateOrWhileTheGameRunsLosesNothing) {
  // The first release file arrives and the second is held until the new page has shown the
  // update: it is still under way then, however fast or slow the machine.
  test_service::ScopedGate second_file(*service_, "second-file");
  hold_release_file(second_file, 1);
  start_launcher();
  step("sign-in", [](const Page& p) { return p.enabled("login-button"); });
  sign_in();
  Page page = step("update-offered", title_is("Update available", "Update"));
  click(page, "main-action");
  auto updating_with_progress = [](const Page& p) {
    const bool progress = std::any_of(p.elements.begin(), p.elements.end(), [](const auto& e) {
      return e.role == "progress bar" && e.name != "Launcher update download";
    });
    return p.text_of("status-title") == "Updating client" && progress;
  };
  ASSERT_TRUE(second_file.wait_until_held(1, 120s));
  step("update-progress", updating_with_progress);
  end_page_process(SIGABRT);
  step("updating-again", updating_with_progress, 120s);
  second_file.open();
  step("updated", settled("Ready to play", "Play"), 240s);
  EXPECT_TRUE(client_is(driver_world().r1));
  EXPECT_FALSE(marker_present());
  EXPECT_EQ(page_end_lines().size(), 1u);

  page = step("before-play", settled("Ready to play", "Play"));
  click(page, "main-action");
  step("game-running", title_is("Game running", "Playing", false), 90s);
  const std::vector<int> games = processes_in(client_ / "bin32");
  ASSERT_EQ(games.size(), 1u);
  end_page_process(SIGKILL);
  step("game-running-again", title_is("Game running", "Playing", false), 120s);
  EXPECT_FALSE(process_ended(games[0])) << "the game ended before the page came back";
  // The game's end reaches the new page.
  end_the_game();
  step("game-exited", settled("Ready to play", "Play"), 90s);
  EXPECT_TRUE(process_ended(games[0]));
  EXPECT_EQ(page_end_lines().size(), 2u);
}

// The third end within a minute: the window shows a native message instead of the page, and
// closing it ends the launcher as usual.
TEST_F(PageProcessTest, APageThatKeepsEndingGivesWayToANativeMessage) {
  start_launcher();
  step("sign-in", [](const Page& p) { return p.enabled("login-button"); });
  // Each page is shown before its process ends: a page process that ends before it has reported
  // to the launcher ends the launcher too (WebKit's own rule, beyond what the launcher decides).
  auto sign_in_shown = [](const Page& p) { return p.enabled("login-button"); };
  end_page_process(SIGKILL);
  step("sign-in-again", sign_in_shown, 120s);
  end_page_process(SIGABRT);
  step("sign-in-third", sign_in_shown, 120s);
  end_page_process(SIGKILL);
  const std::string log_path = (desktop_->app_dir() / "logs/launcher-errors.log").string();
  auto message = [&](const Page& p) {
    for (const auto& e : p.elements) {
      if (e.role == "label" && e.name.rfind("The launcher's page could not be shown.", 0) == 0 &&
          e.name.find(log_path) != std::string::npos) {
        return true;
      }
    }
    return false;
  };
  step("native-message", message, 120s);
  EXPECT_EQ(page_end_lines().size(), 3u);
  // No page is loaded again: the window holds one child, and the message has taken the view's
  // place (the window decides between the two once, at the end), so no view is left to load a
  // page or start its process.
  EXPECT_TRUE(descendants_named(launcher_pid_, kPageProcess).empty());
  EXPECT_TRUE(desktop_->close_window(launcher_pid_));
  ChildResult closed = launcher_->finish(60s);
  EXPECT_EQ(closed.exit_code, 0) << closed.err;
}

}  // namespace
}  // namespace qelvo::testing
