// The client assessment end to end: the headless launcher (the dev build's trust key, catalog and
// certificate authority) signed in against the local service in release mode, which serves a
// signed release of the dev pristine client. `initialize` with a selected client folder lands in
// the disposition the comparison decides, with "verification-progress" events that never go
// backwards within one target's pass; the verification receipt spares the game archive's hashing
// until the archive changes or a full verification discards it (once the archive's times lie more
// than the receipt's tick before the hash that recorded it).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "dev_release.hpp"
#include "driver_harness.hpp"
#include "launcher-core/assessment/receipt.hpp"
#include "scratch_folder.hpp"
#include "test-service/test_service.hpp"

namespace qelvo::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr char kUser[] = "vel";
constexpr char kPassword[] = "Pw-31d8 assessment";

class AssessmentDriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = make_scratch_folder("assessment-driver");
    ChildResult made = build_dev_release(root_ / "release");
    ASSERT_EQ(made.exit_code, 0) << made.err;
    service_ = dev_release_service(root_ / "release", kUser, kPassword);
    home_.root = root_ / "player";
    home_.create(service_->base_url());
  }
  void TearDown() override {
    service_.reset();
    remove_scratch_folder(root_);
  }

  // A client folder below root_ copied from `from`.
  fs::path client(const std::string& name, const fs::path& from) const {
    const fs::path folder = root_ / "clients" / name;
    fs::create_directories(folder.parent_path());
    fs::copy(from, folder, fs::copy_options::recursive);
    return folder;
  }
  static fs::path pristine() { return fs::path(QELVO_DEV_PRISTINE_DIR) / "client"; }
  fs::path release_final() const { return root_ / "release" / "final"; }
  fs::path receipt() const { return home_.app_dir() / "game-pak-verification-v1.json"; }

  fs::path root_;
  DriverHome home_;
  std::unique_ptr<test_service::TestService> service_;
};

// Rewrites one byte in the middle of `file`, keeping its size.
void flip_byte(const fs::path& file) {
  std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
  const auto middle = static_cast<std::streamoff>(fs::file_size(file) / 2);
  f.seekg(middle);
  const char c = static_cast<char>(f.get());
  f.seekp(middle);
  f.put(static_cast<char>(c ^ 0x5a));
}

// Waits until the clock of the file system holding `file` reads more than the receipt's tick past
// both of its times (modification and status change), as told by files written beside it: a
// receipt recorded after that may stand in for hashing it. At most 300 probes, 50 ms apart.
void wait_until_settled(const fs::path& file) {
  const auto nanoseconds = [](const timespec& t) {
    return static_cast<__int128>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
  };
  struct stat st {};
  ASSERT_EQ(::lstat(file.c_str(), &st), 0) << file;
  const __int128 latest = std::max(nanoseconds(st.st_mtim), nanoseconds(st.st_ctim));
  const __int128 tick = std::chrono::nanoseconds(assessment::kTimestampTick).count();
  const fs::path probe = file.parent_path() / ".settle-probe";
  for (int i = 0; i < 300; ++i) {
    std::ofstream(probe) << i;
    struct stat now {};
    ASSERT_EQ(::lstat(probe.c_str(), &now), 0);
    fs::remove(probe);
    if (nanoseconds(now.st_mtim) - latest > tick) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  FAIL() << "the file system's clock did not pass the tick after " << file;
}

std::string select_line(const fs::path& folder) {
  return "set_client_root " + json{{"clientRoot", folder.string()}}.dump();
}

// The targets whose hashing the "verification-progress" events of one operation report. Each
// target's events form one run in which completed never decreases, never exceeds the fixed total,
// and the run ends at its total.
std::set<std::string> hashed_targets(const std::vector<json>& events) {
  std::set<std::string> seen;
  std::string current;
  std::uint64_t last = 0;
  std::uint64_t total = 0;
  for (const json& e : events) {
    if (e.value("event", "") != "verification-progress") continue;
    const json& p = e["payload"];
    const std::string target = p.value("targetId", "");
    const auto completed = p.value("completed", std::uint64_t{0});
    const auto this_total = p.value("total", std::uint64_t{0});
    EXPECT_LE(completed, this_total) << p.dump();
    if (target != current) {
      if (!current.empty()) {
        EXPECT_EQ(last, total) << current << " ended early";
      }
      EXPECT_TRUE(seen.insert(target).second) << target << " reported in two passes";
      current = target;
      total = this_total;
    } else {
      EXPECT_GE(completed, last) << target << " went backwards";
      EXPECT_EQ(this_total, total) << target;
    }
    last = completed;
  }
  if (!current.empty()) {
    EXPECT_EQ(last, total) << current << " ended early";
  }
  return seen;
}

TEST_F(AssessmentDriverTest, InitializeLandsInTheDispositionTheClientCallsFor) {
  const fs::path ready = client("ready # ? % client", release_final());
  const fs::path update = client("update", pristine());
  const fs::path repair = client("repair", pristine());
  flip_byte(repair / "bin32" / "crysystem.dll");
  const fs::path unsupported = client("unsupported", pristine());
  std::ofstream(unsupported / "game_pak", std::ios::app) << "foreign tail";

  DriverRun run(home_, QELVO_DRIVER);
  json login = run.call("login " + json{{"username", kUser}, {"password", kPassword}}.dump());
  EXPECT_EQ(tag_of(answer_ok(login), "clientDisposition"), "noClientSelected");
  run.take_events();

  struct Case {
    fs::path folder;
    std::string disposition;
    std::string action;  // "" : none
    std::set<std::string> hashed;
  };
  const std::set<std::string> all = {"client-compact", "cry-render-d3d10", "cry-system",
                                     "game-pak"};
  const std::vector<Case> cases = {
      {ready, "ready", "playManaged", all},
      {update, "updateAvailable", "applyManaged", all},
      {repair, "repairAvailable", "applyManaged", all},
      // A game archive of a size no candidate has is not hashed.
      {unsupported, "unsupportedFiles", "", {"client-compact", "cry-render-d3d10", "cry-system"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder.filename().string());
    fs::remove(receipt());
    ASSERT_TRUE(run.call(select_line(c.folder)).contains("ok"));
    run.take_events();
    json state = answer_ok(run.call("initialize"));
    EXPECT_EQ(tag_of(state, "clientDisposition"), c.disposition);
    EXPECT_EQ(tag_of(state, "clientAction"), c.action);
    EXPECT_EQ(tag_of(state, "authentication"), "signedIn");
    EXPECT_TRUE(state.value("clientSelected", false));
    EXPECT_EQ(hashed_targets(run.take_events()), c.hashed);
  }

  // The executable no longer the pinned one: the assessment's answer is the executable check's
  // text, and the content contract is cleared.
  flip_byte(unsupported / "bin32" / "velmoran.exe");
  json refused = run.call("initialize");
  EXPECT_EQ(refused.value("err", "").rfind("the selected Velmoran executable is not r208022", 0),
            0u)
      << refused.dump();
  EXPECT_TRUE(hashed_targets(run.take_events()).empty());
  json cleared = answer_ok(run.call("get_state"));
  EXPECT_TRUE(cleared["contentContract"].is_null());
  run.finish();
}

TEST_F(AssessmentDriverTest, TheReceiptSparesHashingUntilTheArchiveChangesOrFullVerification) {
  const fs::path ready = client("ready", release_final());
  wait_until_settled(ready / "game_pak");
  const std::set<std::string> small = {"client-compact", "cry-render-d3d10", "cry-system"};
  const std::set<std::string> all = {"client-compact", "cry-render-d3d10", "cry-system",
                                     "game-pak"};
  DriverRun run(home_, QELVO_DRIVER);
  ASSERT_TRUE(run.call("login " + json{{"username", kUser}, {"password", kPassword}}.dump())
                  .contains("ok"));
  ASSERT_TRUE(run.call(select_line(ready)).contains("ok"));
  run.take_events();

  auto assess = [&](const std::string& command) {
    json state = answer_ok(run.call(command));
    EXPECT_EQ(tag_of(state, "clientDisposition"), "ready");
    return hashed_targets(run.take_events());
  };
  EXPECT_EQ(assess("initialize"), all);
  ASSERT_TRUE(fs::is_regular_file(receipt()));
  EXPECT_EQ(assess("initialize"), small);  // unchanged: the receipt stands in
  EXPECT_EQ(assess("refresh_status"), small);

  // A touch moves the change stamp: hashed once, then spared again once it has settled.
  fs::last_write_time(ready / "game_pak",
                      fs::last_write_time(ready / "game_pak") - std::chrono::seconds(5));
  wait_until_settled(ready / "game_pak");
  EXPECT_EQ(assess("initialize"), all);
  EXPECT_EQ(assess("initialize"), small);

  // Full verification discards the receipt before the refresh, which hashes and records again.
  EXPECT_EQ(assess("force_full_verification"), all);
  EXPECT_TRUE(fs::is_regular_file(receipt()));
  EXPECT_EQ(assess("refresh_status"), small);

  // A receipt that cannot be discarded stops full verification before any refresh.
  fs::remove(receipt());
  fs::create_directory(receipt());
  json refused = run.call("force_full_verification");
  EXPECT_EQ(refused.value("err", "").rfind(
                "the game archive verification receipt could not be accessed: ", 0),
            0u)
      << refused.dump();
  EXPECT_TRUE(run.take_events().empty());
  run.finish();
}

}  // namespace
}  // namespace qelvo::testing
