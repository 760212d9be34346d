// The launcher's self-update as the runtime wires it, with real programs: the headless launcher is
// copied into an install folder as "qelvo-launcher.exe" beside the real updater; the local service
// (with the dev certificate authority) serves a launcher update that the release builder made of
// both programs and signed with the dev update key. The launcher checks, downloads, hands over and
// exits 0; the updater replaces both programs and starts the new launcher, which inherits the
// test's pipes, so the test asks that very launcher for its state. An interrupted update makes a
// start hand over to the recovery updater (exit 0, no answer) and the launcher it starts shows the
// notice; a refused archive leaves the updater's report, shown by the next launcher once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "driver_harness.hpp"
#include "launcher-core/files/digest_text.hpp"
#include "launcher-core/selfupdate/startup_recovery.hpp"
#include "launcher-updater/lib/journal.hpp"
#include "launcher-updater/tests/support.hpp"
#include "platform/tests/lock_probe.hpp"
#include "process_scan.hpp"
#include "scratch_folder.hpp"
#include "test-service/test_service.hpp"

namespace qelvo::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

using updater::testing::write_file;

std::string read_all(const fs::path& path) { return read_file(path.string()); }
void write_all(const fs::path& path, const std::string& bytes, mode_t mode) {
  write_file(path.string(), bytes, mode);
}
constexpr mode_t kProgramMode = 0755;

// The programs of both releases, and the updates the release builder makes of them when a test
// first needs one (each takes the builder a while: the programs are large).
struct Releases {
  std::string old_launcher, new_launcher, old_updater, new_updater;
  fs::path dir;
  // 0.3.21 of both programs; `refused`: with an archive entry outside the program folder.
  const fs::path& update(bool refused) const;
};

const Releases& releases() {
  static const Releases made = [] {
    Releases r;
    r.dir = make_scratch_folder("launcher-update-releases");
    r.old_launcher = read_all(QELVO_DRIVER);
    r.old_updater = read_all(QELVO_INSTALLED_UPDATER);
    r.new_launcher = r.old_launcher + "\nnew launcher\n";
    r.new_updater = r.old_updater + "\nnew updater\n";
    write_all(r.dir / "new-launcher.exe", r.new_launcher, kProgramMode);
    write_all(r.dir / "new-updater.exe", r.new_updater, kProgramMode);
    write_all(r.dir / "outside.txt", "not part of the launcher", 0400);
    return r;
  }();
  // The programs and updates go when the test program ends.
  static const struct Removed {
    fs::path dir;
    ~Removed() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } removed{made.dir};
  return made;
}

const fs::path& Releases::update(bool refused) const {
  static std::map<bool, fs::path> built;
  if (built.count(refused) != 0) return built[refused];
  const fs::path out = dir / (refused ? "refused-update" : "update");
  std::vector<std::string> argv = {QELVO_PYTHON3,
                                   QELVO_RELEASE_BUILDER,
                                   "launcher-update",
                                   "--key",
                                   std::string(QELVO_DEV_TRUST_DIR) + "/update.key",
                                   "--out",
                                   out.string(),
                                   "--version",
                                   "0.3.21",
                                   "--sequence",
                                   "21",
                                   "--launcher-exe",
                                   (dir / "new-launcher.exe").string(),
                                   "--updater-exe",
                                   (dir / "new-updater.exe").string()};
  if (refused) {
    argv.push_back("--extra-entry");
    argv.push_back("outside.txt=" + (dir / "outside.txt").string());
  }
  ChildResult made = run_child(
      argv, {{"PATH", env_or("PATH", "/usr/bin:/bin")}, {"HOME", env_or("HOME", "/tmp")}}, "",
      240s);
  if (made.exit_code != 0) throw std::runtime_error("the release builder failed: " + made.err);
  return built[refused] = out;
}

// One conversation on the test's pipes: lines to standard input, answers matched by the id the
// answering launcher gives them (each launcher process counts its own lines from 1).
class Conversation {
 public:
  Conversation(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env)
      : child_(std::make_unique<Child>(argv, env)) {}

  json call(const std::string& line, int id, std::chrono::seconds limit = 120s) {
    child_->write_stdin(line + "\n");
    for (int i = 0; i < 100000; ++i) {
      auto out = child_->read_line(limit);
      if (!out) break;
      json parsed = json::parse(*out, nullptr, false);
      if (parsed.is_discarded()) continue;
      if (parsed.contains("event")) {
        events_.push_back(std::move(parsed));
      } else if (parsed.value("id", 0) == id) {
        return parsed;
      }
    }
    ADD_FAILURE() << "no answer to " << line;
    return json::object();
  }
  std::vector<json> take_events() {
    std::vector<json> taken;
    taken.swap(events_);
    return taken;
  }
  ChildResult finish() { return child_->finish(60s); }

 private:
  std::unique_ptr<Child> child_;
  std::vector<json> events_;
};

class LauncherUpdateDriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = make_scratch_folder("launcher-update-driver");
    const Releases& r = releases();
    install_ = root_ / "install";
    write_all(install_ / "qelvo-launcher.exe", r.old_launcher, kProgramMode);
    write_all(install_ / "qelvo-launcher-updater.exe", r.old_updater, kProgramMode);

    test_service::ServiceOptions options;
    options.ca_cert_file = std::string(QELVO_DEV_TRUST_DIR) + "/ca.pem";
    options.ca_key_file = std::string(QELVO_DEV_TRUST_DIR) + "/ca.key";
    service_ = std::make_unique<test_service::TestService>(options);
    home_.root = root_ / "player";
    home_.create(service_->base_url());
  }
  void TearDown() override {
    // The launcher a test left running on its pipes has had its input closed; wait for it so
    // the folders can go.
    wait_until([this] { return instance_lock_free(); }, 60s);
    service_.reset();
    remove_scratch_folder(root_);
  }

  fs::path app_dir() const { return home_.app_dir(); }
  fs::path work_dir() const { return app_dir() / "launcher-update-v1"; }
  fs::path state_dir() const { return install_ / ".qelvo-launcher-update"; }
  std::string file(const char* name) const { return read_all(install_ / name); }

  // Starts the installed launcher; its process id is written first (exec keeps it).
  std::unique_ptr<Conversation> start() {
    fs::remove(root_ / "launcher.pid");
    return std::make_unique<Conversation>(
        std::vector<std::string>{"/bin/sh", "-c",
                                 "echo $$ > \"$1\"; exec \"$0\"",
                                 (install_ / "qelvo-launcher.exe").string(),
                                 (root_ / "launcher.pid").string()},
        home_.env());
  }
  int started_pid() const {
    std::string text;
    wait_until(
        [&] {
          text = read_all(root_ / "launcher.pid");
          return !text.empty() && text.back() == '\n';
        },
        30s);
    return text.empty() ? -1 : std::stoi(text);
  }

  // No launcher holds instance.lock in the runtime folder.
  bool instance_lock_free() const {
    auto attempt = lock_attempt_elsewhere(app_dir() / "instance.lock");
    return attempt ? *attempt == platform::LockAttempt::Acquired : attempt.error().is_not_found();
  }

  // Checks and installs through `run`: the update is offered, downloaded and handed over; the
  // launcher answers "restarting" and ends with 0 by itself.
  void check_and_hand_over(Conversation& run) {
    json state = run.call("get_launcher_update_state", 1);
    EXPECT_EQ(state["ok"], json::parse(R"({"kind":"idle","currentVersion":"0.3.20"})"));
    json checked = run.call("check_launcher_update", 2);
    ASSERT_EQ(checked["ok"].value("kind", ""), "available") << checked.dump();
    EXPECT_EQ(checked["ok"]["version"], "0.3.21");
    std::vector<std::string> kinds;
    for (const json& e : run.take_events()) {
      if (e["event"] == "launcher-update-changed") kinds.push_back(e["payload"]["kind"]);
    }
    EXPECT_EQ(kinds, (std::vector<std::string>{"checking", "available"}));

    const int pid = started_pid();
    json installed = run.call("install_launcher_update", 3);
    EXPECT_EQ(installed["ok"], json::parse(
                                   R"({"kind":"restarting","currentVersion":"0.3.20",)"
                                   R"("version":"0.3.21"})"))
        << installed.dump();
    kinds.clear();
    std::uint64_t last_downloaded = 0, total = 0;
    for (const json& e : run.take_events()) {
      if (e["event"] == "launcher-update-changed") kinds.push_back(e["payload"]["kind"]);
      if (e["event"] == "launcher-update-progress") {
        last_downloaded = e["payload"]["downloaded"];
        total = e["payload"]["total"];
      }
    }
    EXPECT_EQ(kinds, (std::vector<std::string>{"downloading", "restarting"}));
    EXPECT_GT(total, 0u);
    EXPECT_EQ(last_downloaded, total);
    // The launcher ends by itself; the updater it started waits for that.
    ASSERT_TRUE(wait_until([pid] { return process_ended(pid); }, 30s));
  }

  fs::path root_, install_;
  DriverHome home_;
  std::unique_ptr<test_service::TestService> service_;
};

TEST_F(LauncherUpdateDriverTest, UpdateReplacesBothProgramsAndTheNewLauncherStartsSilently) {
  const Releases& r = releases();
  service_->serve_release(test_service::ReleaseSite{{}, r.update(false)});
  auto run = start();
  ASSERT_NO_FATAL_FAILURE(check_and_hand_over(*run));

  // The launcher the updater started answers on the same pipes: the start-up cleaned up silently.
  json state = run->call("get_launcher_update_state", 1);
  EXPECT_EQ(state["ok"], json::parse(R"({"kind":"idle","currentVersion":"0.3.20"})"));
  EXPECT_EQ(file("qelvo-launcher.exe"), r.new_launcher);
  EXPECT_EQ(file("qelvo-launcher-updater.exe"), r.new_updater);
  EXPECT_FALSE(fs::exists(state_dir()));
  EXPECT_TRUE(fs::is_empty(work_dir()));
  EXPECT_EQ(run->finish().exit_code, 0);
}

TEST_F(LauncherUpdateDriverTest, RefusedArchiveShowsTheUpdatersReportOnce) {
  const Releases& r = releases();
  service_->serve_release(test_service::ReleaseSite{{}, r.update(true)});
  auto run = start();
  ASSERT_NO_FATAL_FAILURE(check_and_hand_over(*run));

  json state = run->call("get_launcher_update_state", 1);
  EXPECT_EQ(state["ok"].value("kind", ""), "failed") << state.dump();
  EXPECT_EQ(state["ok"].value("message", "").rfind("the archive has an invalid entry", 0), 0u)
      << state.dump();
  EXPECT_EQ(state["ok"]["showBanner"], true);
  EXPECT_EQ(state["ok"]["canRetryInstall"], false);
  EXPECT_EQ(file("qelvo-launcher.exe"), r.old_launcher);
  EXPECT_EQ(file("qelvo-launcher-updater.exe"), r.old_updater);
  run->finish();

  ASSERT_TRUE(wait_until([this] { return instance_lock_free(); }, 60s));
  auto next = start();
  state = next->call("get_launcher_update_state", 1);
  EXPECT_EQ(state["ok"], json::parse(R"({"kind":"idle","currentVersion":"0.3.20"})"));
  EXPECT_EQ(next->finish().exit_code, 0);
}

// An updater killed while it replaced the programs: the launcher is already new, the updater still
// old, the journal says replacing. The next start hands over to a recovery updater and ends with 0
// without answering; the launcher that updater starts shows the notice of the direction taken.
class InterruptedUpdateTest : public LauncherUpdateDriverTest,
                              public ::testing::WithParamInterface<bool> {};

TEST_P(InterruptedUpdateTest, NextStartHandsOverAndTheStartedLauncherShowsTheNotice) {
  const Releases& r = releases();
  const bool damaged_stage = GetParam();
  auto fingerprint = [](const std::string& bytes) {
    return updater::Fingerprint{bytes.size(), files::sha256_hex(bytes).value()};
  };
  write_all(install_ / "qelvo-launcher.exe", r.new_launcher, kProgramMode);
  write_all(state_dir() / "stage" / "qelvo-launcher.exe", r.new_launcher, kProgramMode);
  write_all(state_dir() / "stage" / "qelvo-launcher-updater.exe",
            damaged_stage ? std::string("damaged") : r.new_updater, kProgramMode);
  write_all(state_dir() / "backup" / "qelvo-launcher.exe", r.old_launcher, kProgramMode);
  write_all(state_dir() / "backup" / "qelvo-launcher-updater.exe", r.old_updater, kProgramMode);
  updater::Journal journal;
  journal.platform = std::string(updater::kUpdateLayout.platform);
  journal.phase = updater::UpdatePhase::Replacing;
  journal.files = {
      {"qelvo-launcher.exe", fingerprint(r.old_launcher), fingerprint(r.new_launcher)},
      {"qelvo-launcher-updater.exe", fingerprint(r.old_updater), fingerprint(r.new_updater)}};
  ASSERT_TRUE(updater::write_journal(install_.string(), journal));

  auto run = start();
  const int pid = started_pid();
  ASSERT_TRUE(wait_until([pid] { return process_ended(pid); }, 60s));
  json state = run->call("get_launcher_update_state", 1);
  const std::string_view notice =
      damaged_stage ? selfupdate::kRestoredOldNotice : selfupdate::kCompletedNewNotice;
  EXPECT_EQ(state["ok"], (json{{"kind", "recovered"},
                               {"currentVersion", "0.3.20"},
                               {"message", std::string(notice)}}));
  EXPECT_EQ(file("qelvo-launcher.exe"), damaged_stage ? r.old_launcher : r.new_launcher);
  EXPECT_EQ(file("qelvo-launcher-updater.exe"), damaged_stage ? r.old_updater : r.new_updater);
  EXPECT_FALSE(fs::exists(state_dir()));
  ChildResult ended = run->finish();
  // The first launcher ended with 0 before it answered anything.
  EXPECT_EQ(ended.exit_code, 0) << ended.err;
}

INSTANTIATE_TEST_SUITE_P(BothDirections, InterruptedUpdateTest, ::testing::Bool());

}  // namespace
}  // namespace qelvo::testing
