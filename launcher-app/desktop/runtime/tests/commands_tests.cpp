#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "desktop/runtime/commands/commands.hpp"
#include "desktop/runtime/panic_report.hpp"
#include "desktop/runtime/runtime_backend.hpp"
#include "desktop/runtime/state/guard.hpp"
#include "desktop/runtime/tests/memory_store.hpp"
#include "launcher-core/files/digest_text.hpp"
#include "launcher-core/launch/client_executable.hpp"
#include "launcher-core/launch/tests/launch_test_support.hpp"
#include "platform/base/json.hpp"
#include "platform/tests/os_test_support.hpp"

namespace qelvo::runtime {
namespace {

using namespace std::chrono_literals;
using launch::testing::catalog_for;
using launch::testing::make_client;

class CommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = scratch_.path();
    start({});
  }
  // A fresh runtime over the test folder, with the compiled catalog text `catalog`.
  void start(std::string catalog) {
    RuntimeFixed fixed;
    fixed.baseline_catalog = std::move(catalog);
    fixed.data_dir = dir_.string();
    fixed.settings_path = (dir_ / "settings.json").string();
    fixed.verification_receipt_path = (dir_ / "game-pak-verification-v1.json").string();
    store_ = std::make_shared<MemoryStore>();
    fixed.credential_store = store_;
    // Nothing listens on port 1: requests fail at once with a refused connection.
    auto client = api::new_api_client(url::parse("https://127.0.0.1:1/").value());
    fixed.api_client = std::make_shared<const api::ApiClient>(std::move(client).value());
    runtime_ = std::make_unique<LauncherRuntime>(std::move(fixed));
    {
      auto s = rt().state.lock();
      s->config.api_base_url = "https://127.0.0.1:1/";
      s->config.login_host = "127.0.0.1";
    }
    {
      auto u = rt().launcher_update.lock();
      u->state = selfupdate::LauncherUpdateState::idle("0.3.20");
    }
    rt().events.set_sink([this](const std::string& name, const std::string& payload) {
      std::lock_guard lock(events_mutex_);
      events_.emplace_back(name, payload);
    });
  }
  LauncherRuntime& rt() { return *runtime_; }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  CommandResult run(std::string_view name, std::string_view args = "{}") {
    CommandContext ctx{rt(), nullptr};
    auto parsed = CommandArgs::parse(name, args);
    if (!parsed) return err(parsed.error());
    return run_command(ctx, name, *parsed);
  }
  RuntimeState state() {
    auto s = rt().state.lock();
    return s->runtime_state;
  }
  void set_state(const RuntimeState& st) {
    auto s = rt().state.lock();
    s->runtime_state = st;
  }
  std::vector<std::pair<std::string, std::string>> events() {
    std::lock_guard lock(events_mutex_);
    return events_;
  }

  // What a command could change: the runtime's record, the held session, the kept sign-in, the
  // events and the data folder's files (each with its content).
  struct Footprint {
    RuntimeState runtime_state;
    LauncherConfig config;
    std::uint64_t selection_generation = 0;
    std::optional<std::string> session_secret;
    std::optional<std::pair<std::string, std::string>> kept_sign_in;
    selfupdate::LauncherUpdateState launcher_update;
    std::size_t events = 0;
    std::map<std::string, std::string> files;
  };
  Footprint footprint() {
    Footprint f;
    {
      auto s = rt().state.lock();
      f.runtime_state = s->runtime_state;
      f.config = s->config;
      f.selection_generation = s->selection_generation;
      if (s->session_secret) f.session_secret.emplace(s->session_secret->view());
    }
    f.kept_sign_in = store_->entry;
    f.launcher_update = rt().launcher_update.lock()->state;
    f.events = events().size();
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_)) {
      const std::string name = entry.path().lexically_relative(dir_).string();
      f.files[name] = entry.is_regular_file() ? qelvo::testing::read_file(entry.path()) : "";
    }
    return f;
  }
  static void expect_same(const Footprint& now, const Footprint& before) {
    EXPECT_EQ(now.runtime_state, before.runtime_state);
    EXPECT_EQ(now.config, before.config);
    EXPECT_EQ(now.selection_generation, before.selection_generation);
    EXPECT_EQ(now.session_secret, before.session_secret);
    EXPECT_EQ(now.kept_sign_in, before.kept_sign_in);
    EXPECT_EQ(now.launcher_update, before.launcher_update);
    EXPECT_EQ(now.events, before.events);
    EXPECT_EQ(now.files, before.files);
  }

  qelvo::testing::TempDir scratch_;
  std::filesystem::path dir_;
  std::unique_ptr<LauncherRuntime> runtime_;
  std::shared_ptr<MemoryStore> store_;
  std::mutex events_mutex_;
  std::vector<std::pair<std::string, std::string>> events_;
};

TEST_F(CommandsTest, BusyLockIsRefusedAtOnceWithEachCommandsText) {
  // Something for each command to touch: a held session, a kept sign-in, the settings file and a
  // verification receipt.
  {
    auto s = rt().state.lock();
    s->session_secret.emplace("access-token");
    ASSERT_TRUE(settings::save_settings(rt().fixed.settings_path, s->config));
  }
  store_->entry.emplace("ann", "refresh-token");
  qelvo::testing::write_file(rt().fixed.verification_receipt_path, "receipt");
  const Footprint before = footprint();
  struct Case {
    std::string_view command;
    std::string_view args;
    RuntimeGuardError refusal;
  };
  const Case cases[] = {
      {"login", R"({"username":"ann","password":"pw"})", RuntimeGuardError::SignInBusy},
      {"logout", "{}", RuntimeGuardError::SignOutBusy},
      {"refresh_status", "{}", RuntimeGuardError::RefreshBusy},
      {"force_full_verification", "{}", RuntimeGuardError::RefreshBusy},
      {"set_client_root", R"({"clientRoot":"/nowhere"})", RuntimeGuardError::ClientChangeBusy},
      {"update_client", "{}", RuntimeGuardError::UpdateNotNeeded},
      {"play", "{}", RuntimeGuardError::PlayNotReady},
  };
  // The lock's holder (this test) lets it go only once the command has answered: a command that
  // waited for the lock could not answer, so every answer below is a refusal given without
  // waiting. The limit only ends a test gone wrong; the lock then goes so the command can end.
  // A refused command leaves everything as it found it: the state, the session, the kept sign-in,
  // the settings and the data folder's files, with no event. Once the test lets go, the lock is
  // free: the command left no hold behind.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    auto held = rt().client_operation_lock.try_acquire();
    ASSERT_TRUE(held);
    auto answer = std::async(std::launch::async, [&] { return run(c.command, c.args); });
    const bool answered = answer.wait_for(60s) == std::future_status::ready;
    const Footprint after = answered ? footprint() : before;
    held->release();
    CommandResult r = answer.get();
    ASSERT_TRUE(answered) << "no answer while the lock was held: the command waited for the lock "
                          << "instead of refusing at once";
    EXPECT_TRUE(rt().client_operation_lock.try_acquire()) << "the lock is held after the refusal";
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().guard(), c.refusal);
    EXPECT_EQ(r.error().text(), guard_error_text(c.refusal));
    expect_same(after, before);
  }
  // Reading commands answer while the lock is held.
  auto held = rt().client_operation_lock.try_acquire();
  ASSERT_TRUE(held);
  EXPECT_TRUE(run("get_state"));
  EXPECT_TRUE(run("get_settings"));
  EXPECT_TRUE(run("get_launcher_update_state"));
}

TEST_F(CommandsTest, InitializeWaitsForTheLock) {
  auto held = rt().client_operation_lock.try_acquire();
  ASSERT_TRUE(held);
  auto pending = std::async(std::launch::async, [this] { return run("initialize"); });
  EXPECT_EQ(pending.wait_for(200ms), std::future_status::timeout);
  held->release();
  ASSERT_EQ(pending.wait_for(60s), std::future_status::ready);
  CommandResult r = pending.get();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, snapshot_to_json(snapshot_of(initial_runtime_state())));
  EXPECT_TRUE(events().empty());  // no retained session: nothing emitted
  EXPECT_FALSE(rt().client_operation_lock.is_held());
}

TEST_F(CommandsTest, StateGuardsRefuseWithoutTakingTheLock) {
  RuntimeState running = initial_runtime_state();
  running.activity = ClientActivity::Running;
  set_state(running);
  EXPECT_EQ(run("login", R"({"username":"a","password":"b"})").error().text(),
            guard_error_text(RuntimeGuardError::SignInBusy));
  EXPECT_EQ(run("logout").error().text(), guard_error_text(RuntimeGuardError::SignOutBusy));
  EXPECT_EQ(run("refresh_status").error().text(), guard_error_text(RuntimeGuardError::RefreshBusy));
  EXPECT_EQ(run("initialize").error().text(), guard_error_text(RuntimeGuardError::RefreshBusy));
  EXPECT_EQ(run("install_launcher_update").error().text(),
            "The launcher cannot update while client work or the game is active.");
  EXPECT_EQ(state(), running);

  RuntimeState reset = running;
  reset.authentication = AuthenticationStatus::PasswordResetRequired;
  set_state(reset);
  EXPECT_EQ(run("refresh_status").error().text(),
            guard_error_text(RuntimeGuardError::PasswordResetRequired));
  EXPECT_EQ(run("force_full_verification").error().text(),
            guard_error_text(RuntimeGuardError::PasswordResetRequired));
  EXPECT_EQ(run("update_client").error().text(),
            guard_error_text(RuntimeGuardError::PasswordResetRequired));

  RuntimeState recovery = initial_runtime_state();
  require_client_recovery(recovery);
  set_state(recovery);
  EXPECT_EQ(run("logout").error().text(), guard_error_text(RuntimeGuardError::SignOutBusy));
  EXPECT_FALSE(rt().client_operation_lock.is_held());
}

TEST_F(CommandsTest, InitializeWithUnreachableServiceEntersMaintenance) {
  store_->entry.emplace("ann", "refresh-token");
  CommandResult r = run("initialize");
  ASSERT_TRUE(r) << r.error().text();
  const RuntimeState s = state();
  EXPECT_EQ(s.phase.kind, LauncherPhase::Maintenance);
  EXPECT_EQ(s.service.kind, ServiceKind::Unavailable);
  EXPECT_TRUE(s.service.auto_retry);
  EXPECT_EQ(s.username, "ann");
  auto seen = events();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].first, "state-changed");
  EXPECT_NE(seen[0].second.find(R"("phase":{"kind":"checking"})"), std::string::npos);
  EXPECT_TRUE(store_->entry);  // kept
}

TEST_F(CommandsTest, LogoutSignsOutAndForgetsTheRetainedSession) {
  store_->entry.emplace("ann", "t");
  CommandResult r = run("logout");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, snapshot_to_json(snapshot_of(initial_runtime_state())));
  EXPECT_FALSE(store_->entry);
}

TEST_F(CommandsTest, LoginWithInvalidCredentialsEndsSignedOut) {
  CommandResult r = run("login", R"({"username":"   ","password":"pw"})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "username or password was not accepted");
  EXPECT_EQ(state().phase.kind, LauncherPhase::SignedOut);
  EXPECT_FALSE(rt().client_operation_lock.is_held());
}

TEST_F(CommandsTest, RefreshWithoutRetainedSession) {
  CommandResult r = run("refresh_status");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "sign in again");
}

TEST_F(CommandsTest, FullVerificationRemovesTheReceipt) {
  std::filesystem::create_directories(rt().fixed.verification_receipt_path);
  CommandResult blocked = run("force_full_verification");
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().text().starts_with(
      "the game archive verification receipt could not be accessed: "))
      << blocked.error().text();
  std::filesystem::remove(rt().fixed.verification_receipt_path);
  {
    std::FILE* f = std::fopen(rt().fixed.verification_receipt_path.c_str(), "w");
    std::fclose(f);
  }
  CommandResult r = run("force_full_verification");
  EXPECT_EQ(r.error().text(), "sign in again");
  EXPECT_FALSE(std::filesystem::exists(rt().fixed.verification_receipt_path));
}

TEST_F(CommandsTest, WindowDecorationsAreSaved) {
  CommandResult r = run("set_window_decorations", R"({"enabled":false})");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_NE(r->find(R"("windowDecorations":false)"), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(rt().fixed.settings_path));
}

TEST_F(CommandsTest, ProtonAndUnknownCommands) {
  EXPECT_EQ(*run("detect_proton"), "[]");
  EXPECT_EQ(run("set_proton", R"({"protonPath":"/p"})").error().text(),
            "Proton selection is available only on Linux");
  EXPECT_EQ(run("set_proton").error().text(), "command set_proton missing required key protonPath");
  EXPECT_EQ(run("set_client_root", R"({"clientRoot":true})").error().text(),
            "invalid args `clientRoot` for command `set_client_root`: invalid type: boolean "
            "`true`, expected a string");
}

TEST_F(CommandsTest, BackendAnswersUnknownNamesAndRunsConcurrently) {
  RuntimeBackend backend(rt());
  std::promise<shell::CommandReply> unknown;
  backend.invoke("Get_state", SecretString("{}"),
                 [&](shell::CommandReply r) { unknown.set_value(r); });
  shell::CommandReply u = unknown.get_future().get();
  EXPECT_FALSE(u.ok);
  EXPECT_EQ(u.body, "Command Get_state not found");

  auto held = rt().client_operation_lock.try_acquire();
  std::promise<shell::CommandReply> init;
  backend.invoke("initialize", SecretString(), [&](shell::CommandReply r) { init.set_value(r); });
  std::promise<shell::CommandReply> state;
  backend.invoke("get_state", SecretString(), [&](shell::CommandReply r) { state.set_value(r); });
  auto state_future = state.get_future();
  // Initialize cannot end while the lock is held, so an answer here did not queue behind it (the
  // wait is only a guard against a hang).
  ASSERT_EQ(state_future.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(state_future.get().ok);
  held->release();
  auto init_future = init.get_future();
  ASSERT_EQ(init_future.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(init_future.get().ok);
  EXPECT_TRUE(backend.wait_idle(60s));
}

}  // namespace
}  // namespace qelvo::runtime

namespace qelvo::runtime {
namespace {

TEST_F(CommandsTest, SetClientRootStoresTheVerifiedFolder) {
  const std::string exe = "velmoran test executable";
  start(catalog_for(exe));
  make_client(dir_ / "clients" / "good", exe);
  make_client(dir_ / "clients" / "bad", exe + "!");
  std::filesystem::create_directory_symlink(dir_ / "clients", dir_ / "via-link");

  CommandResult bad =
      run("set_client_root", R"({"clientRoot":")" + (dir_ / "clients/bad").string() + "\"}");
  ASSERT_FALSE(bad);
  ASSERT_NE(bad.error().module(), nullptr);  // the launch module's error, carried
  EXPECT_TRUE(std::holds_alternative<launch::LaunchError>(*bad.error().module()));
  EXPECT_EQ(bad.error().text(), "the selected Velmoran executable is not r208022 (SHA-256 " +
                                    files::sha256_hex(exe + "!").value() +
                                    "); choose the pinned r208022 client");
  {
    // An empty text names no folder, and never the working directory, even where that is a
    // client: the launcher may be started from any folder. A blank text names a folder of that
    // name (the page trims what the player types): a guard row.
    const qelvo::testing::WorkingDirectory inside((dir_ / "clients" / "good").string());
    ASSERT_TRUE(launch::verify_client_executable(".", rt().fixed.baseline_catalog));
    for (const std::string text : {R"("")", R"(" \t")"}) {  // as JSON strings
      CommandResult missing = run("set_client_root", R"({"clientRoot":)" + text + "}");
      ASSERT_FALSE(missing) << text << ": " << *missing;
      EXPECT_EQ(missing.error().text(),
                "could not access launcher/client files: No such file or directory (os error 2)")
          << text;
    }
  }
  EXPECT_FALSE(std::filesystem::exists(rt().fixed.settings_path));
  EXPECT_FALSE(state().client_selected);
  EXPECT_EQ(rt().state.lock()->selection_generation, 0u);

  const std::string canonical = std::filesystem::canonical(dir_ / "clients" / "good").string();
  CommandResult good =
      run("set_client_root", R"({"clientRoot":")" + (dir_ / "via-link/good").string() + "\"}");
  ASSERT_TRUE(good) << good.error().text();
  EXPECT_NE(good->find("\"clientRoot\":\"" + canonical + "\""), std::string::npos) << *good;
  const RuntimeState s = state();
  EXPECT_TRUE(s.client_selected);
  EXPECT_TRUE(s.game_root_configured);
  EXPECT_FALSE(s.client_disposition);
  EXPECT_EQ(s.phase.kind, LauncherPhase::SignedOut);
  {
    auto locked = rt().state.lock();
    EXPECT_EQ(locked->selection_generation, 1u);
    EXPECT_EQ(locked->config.client_root, canonical);
  }
  std::ifstream saved(rt().fixed.settings_path);
  std::stringstream text;
  text << saved.rdbuf();
  EXPECT_NE(text.str().find("\"clientRoot\": \"" + canonical + "\""), std::string::npos);

  // While the game runs (an activity, no lock held) the folder cannot change.
  RuntimeState running = state();
  running.activity = ClientActivity::Running;
  set_state(running);
  EXPECT_EQ(run("set_client_root", R"({"clientRoot":")" + canonical + "\"}").error().text(),
            guard_error_text(RuntimeGuardError::ClientChangeBusy));
  auto locked = rt().state.lock();
  EXPECT_EQ(locked->selection_generation, 1u);
}

class RecordingWindow final : public shell::WindowControl {
 public:
  void set_decorations(bool decorated) override { decorations.push_back(decorated); }
  void close() override {}
  std::vector<bool> decorations;
};

std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A settings record, or a payload holding one, without the record's number: two reads of
// unchanged settings differ only there.
std::string without_number(const std::string& text) {
  static const std::regex number(R"re(,"sequence":[0-9]+\})re");
  return std::regex_replace(text, number, "}");
}

// A save that fails leaves the new title-bar value in memory only: answered with the save error,
// shown by get_settings, carried by the next save; the file and the window keep the old value.
TEST_F(CommandsTest, WindowDecorationsFailedSaveKeepsTheValueInMemory) {
  const std::string exe = "velmoran test executable";
  start(catalog_for(exe));
  make_client(dir_ / "client", exe);
  // A folder with an entry where settings.json belongs cannot be replaced by a file.
  std::filesystem::create_directories(std::filesystem::path(rt().fixed.settings_path) / "entry");
  RecordingWindow window;
  CommandContext ctx{rt(), &window};
  auto args = CommandArgs::parse("set_window_decorations", R"({"enabled":false})");
  ASSERT_TRUE(args);
  CommandResult r = run_command(ctx, "set_window_decorations", *args);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("could not access launcher settings: "))
      << r.error().text();
  EXPECT_TRUE(window.decorations.empty());
  EXPECT_TRUE(std::filesystem::is_directory(rt().fixed.settings_path));
  CommandResult view = run("get_settings");
  ASSERT_TRUE(view);
  EXPECT_NE(view->find(R"("windowDecorations":false)"), std::string::npos) << *view;

  std::filesystem::remove_all(rt().fixed.settings_path);
  CommandResult root =
      run("set_client_root", R"({"clientRoot":")" + (dir_ / "client").string() + "\"}");
  ASSERT_TRUE(root) << root.error().text();
  EXPECT_NE(file_text(rt().fixed.settings_path).find("\"windowDecorations\": false"),
            std::string::npos)
      << file_text(rt().fixed.settings_path);
}

// Every settings record a command answers with carries the number of its view last, rising in the
// order the views are made, so the page can keep the newest of the records it receives in any
// order; the records differ in nothing else when the settings are unchanged, and settings.json
// never holds the number.
TEST_F(CommandsTest, SettingsRecordsAreNumberedInTheOrderTheyAreMade) {
  const std::pair<const char*, const char*> commands[] = {
      {"get_settings", "{}"},
      {"set_window_decorations", R"({"enabled":false})"},
      {"get_settings", "{}"}};
  std::vector<std::string> records;
  for (const auto& [command, args] : commands) {
    CommandResult r = run(command, args);
    ASSERT_TRUE(r) << command << ": " << r.error().text();
    records.push_back(*r);
  }
  std::vector<std::uint64_t> numbers;
  for (const std::string& record : records) {
    auto parsed = json::parse(record);
    ASSERT_TRUE(parsed) << record;
    ASSERT_FALSE(parsed->members().empty()) << record;
    EXPECT_EQ(parsed->members().back().key, "sequence") << record;
    const std::optional<std::uint64_t> number = parsed->members().back().value.as_u64();
    ASSERT_TRUE(number) << record;
    numbers.push_back(*number);
  }
  EXPECT_LT(numbers[0], numbers[1]);
  EXPECT_LT(numbers[1], numbers[2]);
  EXPECT_EQ(without_number(records[1]), without_number(records[2]));
  EXPECT_EQ(file_text(rt().fixed.settings_path).find("sequence"), std::string::npos)
      << file_text(rt().fixed.settings_path);
}

// A refused or failed change of the client folder leaves the settings, the file, the generation
// and the state as they were.
TEST_F(CommandsTest, SetClientRootRefusalsChangeNothing) {
  const std::string exe = "velmoran test executable";
  start(catalog_for(exe));
  make_client(dir_ / "client", exe);
  const std::string args = R"({"clientRoot":")" + (dir_ / "client").string() + "\"}";
  struct Case {
    const char* name;
    std::uint64_t generation;
    bool settings_blocked;
    std::string text_prefix;
  };
  const Case cases[] = {
      {"generation exhausted", std::numeric_limits<std::uint64_t>::max(), false,
       "client selection generation is exhausted"},
      {"settings file cannot be replaced", 4, true, "could not access launcher settings: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(rt().fixed.settings_path);
    if (c.settings_blocked) {
      std::filesystem::create_directories(std::filesystem::path(rt().fixed.settings_path) / "x");
    }
    {
      auto locked = rt().state.lock();
      locked->selection_generation = c.generation;
    }
    const RuntimeState before = state();
    CommandResult r = run("set_client_root", args);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text().starts_with(c.text_prefix)) << r.error().text();
    if (!c.settings_blocked) {
      EXPECT_EQ(r.error().text(), c.text_prefix);
    }
    EXPECT_EQ(state(), before);
    EXPECT_EQ(std::filesystem::exists(rt().fixed.settings_path), c.settings_blocked);
    auto locked = rt().state.lock();
    EXPECT_EQ(locked->selection_generation, c.generation);
    EXPECT_EQ(locked->config.client_root, std::nullopt);
  }
}

// Signed in, the client at release 7 ready to play.
RuntimeState signed_in_at_ready() {
  RuntimeState s = initial_runtime_state();
  begin_session_check(s, "ann");
  set_client_selection(s, true, true);
  apply_assessment(s, ReleaseFacts{7, std::string(64, 'c'), ReleasePlatform::Windows, "r7"},
                   AssessmentVerdict::Ready);
  s.play_release = s.ready_release;
  s.launch_release = s.ready_release;
  return s;
}

// Signed in, a new folder resets exactly the client contract: the action and the three bindings,
// the disposition, the contract, the version, the progress and the activity; the phase becomes
// checking; who is signed in and what the service said stay.
TEST_F(CommandsTest, SetClientRootSignedInResetsTheClientContract) {
  const std::string exe = "velmoran test executable";
  start(catalog_for(exe));
  make_client(dir_ / "client", exe);
  const RuntimeState signed_in = signed_in_at_ready();
  ASSERT_TRUE(signed_in.ready_release && signed_in.client_action && signed_in.content_contract &&
              signed_in.content_version && signed_in.client_disposition);
  ASSERT_FALSE(signed_in.activity);
  set_state(signed_in);

  CommandResult r =
      run("set_client_root", R"({"clientRoot":")" + (dir_ / "client").string() + "\"}");
  ASSERT_TRUE(r) << r.error().text();
  const RuntimeState after = state();
  EXPECT_EQ(after.phase.kind, LauncherPhase::Checking);
  RuntimeState expected = signed_in;
  expected.phase = after.phase;
  expected.client_action.reset();
  expected.ready_release.reset();
  expected.play_release.reset();
  expected.launch_release.reset();
  expected.client_disposition.reset();
  expected.content_contract.reset();
  expected.content_version.reset();
  expected.progress.reset();
  expected.activity.reset();
  expected.client_selected = true;
  expected.game_root_configured = true;  // the stored folder passes the second check
  EXPECT_EQ(after, expected);
  EXPECT_EQ(after.username, "ann");
  EXPECT_EQ(after.authentication, signed_in.authentication);
  EXPECT_EQ(after.service, signed_in.service);
}

// Whatever the command and however it ends, its answer leaves the back end with the state the
// command left behind, for a page that takes it in the answer's place: the launcher's state, for
// the launcher-update commands the launcher-update state, and for the two commands that change the
// settings the settings with the launcher's state. A name that is no command changes nothing and
// carries nothing.
TEST_F(CommandsTest, EveryAnswerGoesWithTheStateTheCommandLeft) {
  const std::string exe = "velmoran test executable";
  start(catalog_for(exe));
  make_client(dir_ / "client", exe);
  struct Row {
    const char* command;
    std::string args;
    std::optional<RuntimeState> from;  // set before the command; else the state the last one left
    bool ok;
    const char* event;               // null: no state goes with the answer
    std::vector<std::string> shows;  // parts of the state that goes with it
  };
  const char* maintenance = R"("phase":{"kind":"maintenance")";
  const char* checking = R"("phase":{"kind":"checking"},"authentication":{"kind":"signedIn"})";
  const std::vector<Row> rows = {
      // The service is unreachable: the sign-in fails and leaves the launcher in maintenance.
      {"login", R"({"username":"ann","password":"pw"})", std::nullopt, false, "state-changed",
       {maintenance}},
      {"get_settings", "{}", std::nullopt, true, "state-changed", {maintenance}},
      // The answer is the settings; the new folder resets the client's state.
      {"set_client_root", R"({"clientRoot":")" + (dir_ / "client").string() + "\"}",
       signed_in_at_ready(), true, "settings-changed",
       {R"("clientRoot":")" + (dir_ / "client").string() + "\"", checking}},
      {"set_window_decorations", R"({"enabled":false})", std::nullopt, true, "settings-changed",
       {R"("windowDecorations":false)", checking}},
      // Refused on this build: it changes no setting.
      {"set_proton", R"({"protonPath":"/proton"})", std::nullopt, false, "state-changed",
       {checking}},
      {"play", "{}", std::nullopt, false, "state-changed", {checking}},
      {"get_launcher_update_state", "{}", std::nullopt, true, "launcher-update-changed",
       {R"("kind":"idle")"}},
      {"install_launcher_update", "{}", std::nullopt, false, "launcher-update-changed",
       {R"("kind":"idle")"}},
      {"Get_state", "{}", std::nullopt, false, nullptr, {}},
  };
  RuntimeBackend backend(rt());
  for (const Row& row : rows) {
    if (row.from) set_state(*row.from);
    std::promise<shell::CommandReply> replied;
    backend.invoke(row.command, SecretString(row.args),
                   [&](shell::CommandReply r) { replied.set_value(std::move(r)); });
    const shell::CommandReply reply = replied.get_future().get();
    EXPECT_EQ(reply.ok, row.ok) << row.command << ": " << reply.body;
    if (row.event == nullptr) {
      EXPECT_FALSE(reply.page_state) << row.command;
      continue;
    }
    ASSERT_TRUE(reply.page_state) << row.command;
    EXPECT_EQ(reply.page_state->name, row.event) << row.command;
    std::string now;
    if (reply.page_state->name == "launcher-update-changed") {
      now = selfupdate::launcher_update_state_json(rt().launcher_update.lock()->state);
    } else {
      now = snapshot_to_json(rt().snapshot());
      if (reply.page_state->name == "settings-changed") {
        now = R"({"settings":)" + *run("get_settings") + R"(,"state":)" + now + "}";
      }
    }
    // The settings read here are the same as the page state's but made later, so numbered higher.
    EXPECT_EQ(without_number(reply.page_state->payload_json), without_number(now)) << row.command;
    for (const std::string& part : row.shows) {
      EXPECT_NE(now.find(part), std::string::npos) << row.command << ": " << now;
    }
  }
  EXPECT_TRUE(backend.wait_idle(60s));  // only a guard against a hang
}

std::vector<std::string> g_reported;

void capture_panic(const std::source_location& /*where*/, std::string_view message) {
  g_reported.emplace_back(message);
}

TEST(CommandPanicTest, AFailingBodyIsRecordedAndAnswered) {
  g_reported.clear();
  set_panic_reporter(&capture_panic);
  CommandResult thrown =
      run_catching_panics("play", []() -> CommandResult { throw std::length_error("too long"); });
  CommandResult unknown = run_catching_panics("play", []() -> CommandResult { throw 7; });
  CommandResult fine =
      run_catching_panics("play", []() -> CommandResult { return std::string("null"); });
  set_panic_reporter(nullptr);
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error().text(), "command play failed unexpectedly: too long");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(),
            "command play failed unexpectedly: an exception of unknown type escaped");
  ASSERT_TRUE(fine);
  EXPECT_EQ(*fine, "null");
  EXPECT_EQ(g_reported,
            (std::vector<std::string>{"too long", "an exception of unknown type escaped"}));
}

}  // namespace
}  // namespace qelvo::runtime
