// The launcher-update install's locks against the local HTTPS service: the install only tries the
// client-operation lock, so client work (held directly or by a real sign-in) and a second install
// that is downloading refuse it at once; a check started during an install waits for it to end.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>

#include "desktop/runtime/commands/commands.hpp"
#include "desktop/runtime/tests/offline_fixed.hpp"
#include "launcher-core/selfupdate/update_state.hpp"
#include "test-service/test_service.hpp"
#include "platform/tests/os_test_support.hpp"

namespace qelvo::runtime {
namespace {

using namespace std::chrono_literals;
using test_service::Answer;

constexpr std::string_view kBusy =
    "The launcher cannot update while client work or the game is active.";
constexpr std::string_view kArchiveRoute = "/update/qelvo-launcher-windows-i686.zip";

class LauncherUpdateLocks : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = scratch_.path();
    std::filesystem::create_directories(dir_ / "install");
    std::ofstream(dir_ / "install" / "qelvo-launcher-updater.exe") << "updater";
    RuntimeFixed fixed = offline_fixed(dir_ / "data");
    fixed.install_dir = (dir_ / "install").string();
    fixed.launcher_executable = (dir_ / "install" / "qelvo-launcher.exe").string();
    fixed.updater_executable = (dir_ / "install" / "qelvo-launcher-updater.exe").string();
    api::ApiClientOptions options;
    options.trusted_roots = service_.ca_pem();
    fixed.api_client = std::make_shared<const api::ApiClient>(
        api::new_api_client(url::parse(service_.base_url()).value(), options).value());
    runtime_ = std::make_unique<LauncherRuntime>(std::move(fixed));
    {
      auto s = runtime_->state.lock();
      s->config.api_base_url = service_.base_url();
      s->config.login_host = "127.0.0.1";
    }
    release_ = selfupdate::LauncherUpdateRelease{4096,
                                                 "qelvo-launcher-windows-i686.zip",
                                                 std::string(64, 'a'),
                                                 12,
                                                 "0.3.21",
                                                 std::string(64, 'b')};
    {
      auto u = runtime_->launcher_update.lock();
      u->state = selfupdate::LauncherUpdateState::available("0.3.20", release_);
      u->pending = release_;
    }
  }
  void TearDown() override {
    runtime_.reset();
    std::filesystem::remove_all(dir_);
  }

  CommandResult run(std::string_view name, std::string_view args = "{}") {
    CommandContext ctx{*runtime_, nullptr};
    auto parsed = CommandArgs::parse(name, args);
    if (!parsed) return err(parsed.error());
    return run_command(ctx, name, *parsed);
  }
  std::future<CommandResult> start(std::string_view name, std::string_view args = "{}") {
    return std::async(std::launch::async, [this, name, args] { return run(name, args); });
  }
  selfupdate::LauncherUpdateState update_state() {
    auto u = runtime_->launcher_update.lock();
    return u->state;
  }

  test_service::TestService service_;
  qelvo::testing::TempDir scratch_;  std::filesystem::path dir_;
  std::unique_ptr<LauncherRuntime> runtime_;
  selfupdate::LauncherUpdateRelease release_;
};

// Held by the test itself, the install does not even wait for the launcher-update lock, which is
// held as well: it answers at once, changes nothing and sends nothing.
TEST_F(LauncherUpdateLocks, ClientWorkRefusesTheInstallWithoutWaitingForTheUpdateLock) {
  auto client = runtime_->client_operation_lock.try_acquire();
  auto serial = runtime_->launcher_update_lock.try_acquire();
  ASSERT_TRUE(client && serial);
  const auto before = update_state();
  auto install = start("install_launcher_update");
  if (install.wait_for(60s) != std::future_status::ready) {
    ADD_FAILURE() << "the install waits behind client work";
    serial->release();
    client->release();
    install.wait();
    return;
  }
  CommandResult r = install.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), kBusy);
  EXPECT_EQ(update_state(), before);
  EXPECT_TRUE(service_.requests().empty());
}

// A sign-in waiting for the service holds the client-operation lock: the install is refused with
// the update text, and the sign-in goes on.
TEST_F(LauncherUpdateLocks, SignInInProgressRefusesTheInstall) {
  std::future<CommandResult> login;
  std::future<CommandResult> install;
  test_service::ScopedGate gate(service_, "sign-in");
  Answer held = Answer::json(401, R"({"error":"invalid_credentials"})");
  held.gate = gate.name();
  service_.script("POST", "/api/sessions", held);
  login = start("login", R"({"username":"ann","password":"pw"})");
  ASSERT_TRUE(gate.wait_until_held(1, 60s));
  ASSERT_TRUE(runtime_->client_operation_lock.is_held());
  // The sign-in's answer stays held until the gate opens: an install that waited for the sign-in
  // would not answer (the 60 s are only a guard against a hang).
  install = start("install_launcher_update");
  ASSERT_EQ(install.wait_for(60s), std::future_status::ready) << "the install waits for sign-in";
  CommandResult r = install.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), kBusy);
  EXPECT_TRUE(service_.requests_to("GET", kArchiveRoute).empty());
  gate.open();
  ASSERT_EQ(login.wait_for(60s), std::future_status::ready);
  EXPECT_FALSE(login.get());
}

// While an install downloads, a second install is refused at once and a check waits: it answers
// only after the install has ended.
TEST_F(LauncherUpdateLocks, SecondInstallIsRefusedAndACheckWaitsForTheDownload) {
  std::future<CommandResult> install;
  std::future<CommandResult> check;
  std::future<CommandResult> again;
  test_service::ScopedGate gate(service_, "archive");
  Answer held = Answer::json(404, R"({"error":"not_found"})");
  held.gate = gate.name();
  service_.script("GET", kArchiveRoute, held);
  install = start("install_launcher_update");
  ASSERT_TRUE(gate.wait_until_held(1, 60s));
  EXPECT_EQ(update_state(), selfupdate::LauncherUpdateState::downloading("0.3.20", release_, 0));

  check = start("check_launcher_update");
  // The download's answer stays held until the gate opens (the 60 s are only a guard).
  again = start("install_launcher_update");
  ASSERT_EQ(again.wait_for(60s), std::future_status::ready) << "the install waits for the first";
  CommandResult second = again.get();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), kBusy);
  // The download still waits for its answer, and the check waits for the download.
  EXPECT_EQ(install.wait_for(0s), std::future_status::timeout);
  EXPECT_EQ(check.wait_for(0s), std::future_status::timeout);

  gate.open();
  ASSERT_EQ(install.wait_for(60s), std::future_status::ready);
  ASSERT_EQ(check.wait_for(60s), std::future_status::ready);
  constexpr char kNotFound[] = "The launcher update archive returned HTTP 404 Not Found.";
  const std::string failed = selfupdate::launcher_update_state_json(
      selfupdate::LauncherUpdateState::install_failed("0.3.20", kNotFound));
  // The failed install answers the failure's text; the failed state is stored.
  CommandResult first = install.get();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().text(), kNotFound);
  EXPECT_EQ(update_state(), selfupdate::LauncherUpdateState::install_failed("0.3.20", kNotFound));
  // A build without an update key answers the stored state: the check ran after the install had
  // stored its outcome, not during the download.
  CommandResult checked = check.get();
  ASSERT_TRUE(checked) << checked.error().text();
  EXPECT_EQ(*checked, failed);
  EXPECT_EQ(service_.requests_to("GET", kArchiveRoute).size(), 1u);
  EXPECT_FALSE(runtime_->client_operation_lock.is_held());
  EXPECT_FALSE(runtime_->launcher_update_lock.is_held());
}

}  // namespace
}  // namespace qelvo::runtime
