// Update and repair through the headless launcher (`update_client`, `initialize`, `login`,
// `refresh_status`) against the local service serving release-builder releases over the dev
// pristine client: the milestones and "complete" in the driver's events, repairs of every kind, an
// install killed between its marker and the marker's removal, a release published mid-run, the
// service's refusals and failures during the downloads, a full client volume and a failed
// preparation, each leaving a client that a later update brings to ready.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>

#include "update_driver_fixture.hpp"

namespace qelvo::testing {
namespace {

TEST_F(UpdateDriverTest, UpdateAndTheNextReleaseReachReady) {
  auto d = start();
  sign_in(*d, "updateAvailable");
  const json snapshot = answer_ok(d->call("update_client {}"));
  EXPECT_EQ(tag_of(snapshot, "phase"), "checking");
  EXPECT_EQ(tag_of(snapshot, "clientDisposition"), "ready");
  EXPECT_EQ(tag_of(snapshot, "clientAction"), "playManaged");
  const std::vector<json> events = d->take_events();
  EXPECT_TRUE(whole_update_progress(events));
  std::uint64_t last = 0;
  std::size_t downloads = 0;
  bool updating = false;
  for (const auto& e : events) {
    const json& payload = e["payload"];
    if (e["event"] == "download-progress") {
      ++downloads;
      EXPECT_GE(payload["downloaded"].get<std::uint64_t>(), last);
      last = payload["downloaded"];
    }
    if (e["event"] == "state-changed" && tag_of(payload, "phase") == "updating") {
      updating = true;
      EXPECT_EQ(tag_of(payload, "activity"), "applying");
    }
  }
  EXPECT_GT(downloads, 0u);
  EXPECT_TRUE(updating);
  EXPECT_TRUE(client_is(world().r1));
  EXPECT_FALSE(marker_present());
  // No notification service runs in the driver's session: the notification's failure is logged.
  const std::string log = read_text((home_.app_dir() / "logs" / "launcher-errors.log").string());
  EXPECT_NE(log.find(" completion notification: "), std::string::npos) << log;

  serve(world().r2);
  const json refreshed = answer_ok(d->call("refresh_status {}"));
  EXPECT_EQ(tag_of(refreshed, "clientDisposition"), "updateAvailable");
  d->take_events();
  expect_ready_update(*d);
  EXPECT_TRUE(client_is(world().r2));
  const json info = json::parse(read_text(world().r2 + "/release.json"));
  const std::string direct = info["directGamePakUpdates"][0]["blob"]["sha256"];
  EXPECT_EQ(service_->requests_to("GET", "/content/assets/" + direct).size(), 1u);
  d->finish();
}

TEST_F(UpdateDriverTest, Repairs) {
  fs::remove_all(client_);
  fs::copy(world().r1 + "/final", client_, fs::copy_options::recursive);
  damage("bin32/crysystem.dll");
  auto d = start();
  sign_in(*d, "repairAvailable");
  expect_ready_update(*d);
  EXPECT_TRUE(client_is(world().r1));

  // A missing game archive, rebuilt from the repair source.
  fs::remove(client_file("game_pak"));
  write_repair_source();
  EXPECT_EQ(tag_of(answer_ok(d->call("refresh_status {}")), "clientDisposition"),
            "repairAvailable");
  d->take_events();
  expect_ready_update(*d);
  EXPECT_TRUE(client_is(world().r1));

  // Without a repair source nothing can rebuild it.
  fs::remove(client_file("game_pak"));
  fs::remove_all(home_.app_dir() / ".qelvo-v2-repair");
  EXPECT_EQ(tag_of(answer_ok(d->call("refresh_status {}")), "clientDisposition"),
            "unsupportedFiles");
  EXPECT_EQ(error_of(*d, "update_client {}"),
            "the selected client is not safely updateable or repairable");
  d->finish();
}

TEST_F(UpdateDriverTest, InstallKilledAfterItsMarkerIsRecoveredAtTheNextInitialize) {
#ifndef QELVO_TEST_HOOKS
  GTEST_SKIP() << "the install's fault point is compiled only into test builds";
#else
  {
    auto d = start({{"QELVO_UPDATE_FAULT_AFTER_MARKER", "1:kill"}});
    sign_in(*d, "updateAvailable");
    EXPECT_FALSE(d->call_watching("update_client {}", {}, std::chrono::seconds(120)));
    EXPECT_NE(d->end(), 0);  // killed; its session bus and keyring end with it
  }
  ASSERT_TRUE(marker_present());
  EXPECT_FALSE(client_is(world().r1));

  auto d = start();
  const json snapshot = answer_ok(d->call("initialize {}"));
  bool recovering = false;
  for (const auto& e : d->take_events()) {
    if (e["event"] == "state-changed" && tag_of(e["payload"], "activity") == "recovering") {
      recovering = true;
    }
  }
  EXPECT_TRUE(recovering);
  EXPECT_FALSE(marker_present());
  EXPECT_TRUE(client_is(world().r1));
  EXPECT_EQ(tag_of(snapshot, "authentication"), "signedIn") << snapshot.dump();
  EXPECT_EQ(tag_of(snapshot, "clientDisposition"), "ready") << snapshot.dump();
  d->finish();
#endif
}

TEST_F(UpdateDriverTest, ReleasePublishedMidRunEndsWithRetryAndStaysUpdatable) {
  auto d = start();
  sign_in(*d, "updateAvailable");
  // The blobs are held until the new release is published: the run's last look at the release
  // comes after that, whatever the speed of the run and of the test.
  test_service::ScopedGate gate(*service_, "blobs");
  test_service::Fault held;
  held.gate = gate.name();
  service_->fault("GET", "/content/assets/*", held);
  bool switched = false;
  auto answer = d->call_watching("update_client {}", [&](const json& e) {
    if (!switched && e["event"] == "download-progress") {
      serve(world().r2_over_r1);  // R2's signed files; R1's blobs still served
      switched = true;
      gate.open();
    }
  });
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->value("err", ""),
            "the desired signed release changed or the managed install did not converge; retry");
  d->take_events();
  EXPECT_FALSE(marker_present());
  EXPECT_TRUE(client_is(world().r1));
  service_->clear_faults();
  EXPECT_EQ(state_tag(*d, "clientDisposition"), "updateAvailable");
  expect_ready_update(*d);
  EXPECT_TRUE(client_is(world().r2));
  d->finish();
}

TEST_F(UpdateDriverTest, ServiceRefusalsAndFailuresDuringDownload) {
  auto d = start();
  sign_in(*d, "updateAvailable");
  const std::string pristine_pak = read_text(client_file("game_pak"));

  test_service::Fault unauthorized;
  unauthorized.status = 401;
  service_->fault("GET", "/content/assets/*", unauthorized);
  EXPECT_EQ(error_of(*d, "update_client {}"), "session expired; sign in again");
  EXPECT_EQ(state_tag(*d, "authentication"), "signedOut");
  service_->clear_faults();

  answer_ok(d->call(kLogin));
  test_service::Fault down;
  down.status = 503;
  service_->fault("GET", "/content/assets/*", down);
  EXPECT_EQ(error_of(*d, "update_client {}"),
            "client data download is temporarily unavailable: asset endpoint returned HTTP 503 "
            "Service Unavailable; GET attempts: 2");
  EXPECT_EQ(state_tag(*d, "phase"), "maintenance");
  EXPECT_NE(read_text((home_.app_dir() / "logs" / "launcher-errors.log").string())
                .find(" managed client download: "),
            std::string::npos);
  service_->clear_faults();
  EXPECT_EQ(read_text(client_file("game_pak")), pristine_pak);
  EXPECT_FALSE(marker_present());

  EXPECT_EQ(tag_of(answer_ok(d->call("refresh_status {}")), "clientDisposition"),
            "updateAvailable");
  d->take_events();
  expect_ready_update(*d);
  EXPECT_TRUE(client_is(world().r1));

  // The service requires a password reset during a later update.
  serve(world().r2);
  answer_ok(d->call("refresh_status {}"));
  const json info = json::parse(read_text(world().r2 + "/release.json"));
  const std::string first = info["targets"]["client-compact"]["representation"]["blob"]["sha256"];
  service_->script("GET", "/content/assets/" + first,
                   test_service::Answer::json(403, R"({"error":"password_reset_required"})"));
  EXPECT_EQ(error_of(*d, "update_client {}"), "You must reset your password before you can play.");
  EXPECT_EQ(state_tag(*d, "phase"), "passwordResetRequired");
  EXPECT_TRUE(client_is(world().r1));
  d->finish();
}

// The real runtime's state after a failed fetch of the signed release (before the assessment) and
// after a blob download that fails for good: signed out, password reset required, maintenance with
// automatic retry and the "managed content metadata" log line, or (the download) the update
// abandoned back to checking with the "managed client download" log line. The client is unchanged
// and a later refresh offers the update again.
TEST_F(UpdateDriverTest, FailedReleaseFetchAndDownloadSettleTheLauncher) {
  struct Case {
    const char* name;
    std::function<void()> refuse;
    std::string text;  // empty: the service-unavailable text, checked against the state
    std::string phase;
    std::string authentication;
    std::string log_context;  // "" when nothing is logged
  };
  auto fault = [this](const char* path, int status) {
    test_service::Fault f;
    f.status = status;
    service_->fault("GET", path, f);
  };
  const std::vector<Case> cases = {
      {"release fetch 401", [&] { fault("/content/manifest", 401); },
       "session expired; sign in again", "signedOut", "signedOut", ""},
      {"release fetch password reset",
       [&] {
         service_->script(
             "GET", "/content/manifest",
             test_service::Answer::json(403, R"({"error":"password_reset_required"})"));
       },
       "You must reset your password before you can play.", "passwordResetRequired",
       "passwordResetRequired", ""},
      {"release fetch 503", [&] { fault("/content/manifest", 503); }, "", "maintenance", "signedIn",
       "managed content metadata"},
      {"blob 404", [&] { fault("/content/assets/*", 404); },
       "launcher content asset returned HTTP 404 Not Found", "checking", "signedIn",
       "managed client download"},
  };
  const std::string pristine_pak = read_text(client_file("game_pak"));
  const fs::path log_file = home_.app_dir() / "logs" / "launcher-errors.log";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(log_file);
    auto d = start();
    sign_in(*d, "updateAvailable");
    c.refuse();
    const std::string text = error_of(*d, "update_client {}");
    if (!c.text.empty()) {
      EXPECT_EQ(text, c.text);
    }
    const json state = answer_ok(d->call("get_state {}"));
    EXPECT_EQ(tag_of(state, "phase"), c.phase) << state.dump();
    EXPECT_EQ(tag_of(state, "authentication"), c.authentication) << state.dump();
    EXPECT_EQ(tag_of(state, "activity"), "") << state.dump();
    EXPECT_EQ(tag_of(state, "clientAction"), "") << state.dump();
    if (c.phase == "maintenance") {
      EXPECT_EQ(state["phase"].value("message", ""), text) << state.dump();
      EXPECT_EQ(state["service"].value("autoRetry", false), true) << state.dump();
    }
    const std::string log = read_text(log_file.string());
    if (c.log_context.empty()) {
      EXPECT_EQ(log.find("managed "), std::string::npos) << log;
    } else {
      EXPECT_NE(log.find(" " + c.log_context + ": " + text + "\n"), std::string::npos) << log;
    }
    EXPECT_EQ(read_text(client_file("game_pak")), pristine_pak);
    EXPECT_FALSE(marker_present());
    service_->clear_faults();
    service_->clear_routes();
    if (c.phase == "checking") {
      EXPECT_EQ(tag_of(answer_ok(d->call("refresh_status {}")), "clientDisposition"),
                "updateAvailable");
    }
    d->finish();
  }
}

TEST_F(UpdateDriverTest, InterruptedDownloadResumesByRange) {
  auto d = start();
  sign_in(*d, "updateAvailable");
  test_service::Fault cut;
  cut.cut_after = 20000;
  service_->fault("GET", "/content/assets/*", cut);
  error_of(*d, "update_client {}");
  service_->clear_faults();
  service_->clear_requests();
  answer_ok(d->call("refresh_status {}"));
  d->take_events();
  expect_ready_update(*d);
  bool ranged = false;
  for (const auto& r : service_->requests()) {
    if (r.path.starts_with("/content/assets/") && r.header("Range")) {
      ranged = true;
      EXPECT_NE(*r.header("Range"), "bytes=0-");
    }
  }
  EXPECT_TRUE(ranged);
  EXPECT_TRUE(client_is(world().r1));
  d->finish();
}

TEST_F(UpdateDriverTest, FailedPreparationLeavesAnUpdatableClient) {
  const json info = json::parse(read_text(world().r1 + "/release.json"));
  const fs::path stage =
      client_file(".game_pak.qelvo-v2-" + info["manifestSha256"].get<std::string>() + "-stage");
  fs::create_directories(stage);
  auto d = start();
  sign_in(*d, "updateAvailable");
  const std::string text = error_of(*d, "update_client {}");
  EXPECT_TRUE(text.starts_with("bundle preparation failed: client update storage failed: "))
      << text;
  EXPECT_FALSE(marker_present());
  fs::remove_all(stage);
  answer_ok(d->call("refresh_status {}"));
  d->take_events();
  expect_ready_update(*d);
  EXPECT_TRUE(client_is(world().r1));
  d->finish();
}

TEST_F(UpdateDriverTest, FullClientVolume) {
  // The client on a tmpfs just larger than the client itself, in a mount namespace of its own.
  if (!run_program({"/usr/bin/unshare", "-m", "/bin/true"})) {
    GTEST_SKIP() << "mount namespaces are not available here";
  }
  std::uint64_t client_bytes = 0;
  for (const auto& e : fs::recursive_directory_iterator(client_)) {
    if (e.is_regular_file()) client_bytes += e.file_size();
  }
  const fs::path source = root_ / "client-source";
  fs::rename(client_, source);
  fs::create_directories(client_);
  const std::string size = std::to_string((client_bytes + 512 * 1024) / 1024) + "k";
  auto d = start({}, {"/usr/bin/unshare", "-m"},
                 "mount -t tmpfs -o size=" + size + " tmpfs '" + client_.string() + "' && cp -a '" +
                     source.string() + "/.' '" + client_.string() + "/'");
  sign_in(*d, "updateAvailable");
  const std::string text = error_of(*d, "update_client {}");
  EXPECT_TRUE(text.starts_with("not enough free disk space for target preparation: need ") ||
              text.starts_with("bundle preparation failed: not enough free disk space: need "))
      << text;
  EXPECT_EQ(tag_of(answer_ok(d->call("refresh_status {}")), "clientDisposition"),
            "updateAvailable");
  d->finish();
}

}  // namespace
}  // namespace qelvo::testing
