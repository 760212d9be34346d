// The fixture of the update and repair suites through the headless launcher: a local service
// serving release-builder releases over the dev pristine client, a player whose settings select a
// copy of the pristine client, and the checks of a whole update's events and of the client's files.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "driver_harness.hpp"
#include "driver_world.hpp"
#include "scratch_folder.hpp"
#include "test-service/test_service.hpp"

namespace qelvo::testing {

namespace fs = std::filesystem;
using nlohmann::json;

inline constexpr char kLogin[] = R"(login {"username":"ann","password":"pw"})";
inline constexpr char kMarker[] = ".qelvo-v2-installing.json";
inline const std::vector<std::string> kTargets = {
    "game/db/compact.sqlite3", "bin32/cryrenderd3d10.dll", "bin32/crysystem.dll", "game_pak"};

// The managed-operation-progress payloads of a run, in order.
inline std::vector<json> overall(const std::vector<json>& events) {
  std::vector<json> out;
  for (const auto& e : events) {
    if (e.value("event", "") == "managed-operation-progress") out.push_back(e["payload"]);
  }
  return out;
}

// The overall progress passed every milestone of a whole update (14, 16, 94, 99; one already
// reached by the step before it is not sent again), never fell, and ended with "complete".
inline ::testing::AssertionResult whole_update_progress(const std::vector<json>& events) {
  const std::vector<json> values = overall(events);
  if (values.empty()) return ::testing::AssertionFailure() << "no overall progress";
  int last = -1;
  std::vector<int> seen;
  for (const auto& v : values) {
    const int c = v["completed"];
    if (c < last) return ::testing::AssertionFailure() << "fell from " << last << " to " << c;
    last = c;
    seen.push_back(c);
  }
  for (int milestone : {14, 16, 94, 99, 100}) {
    if (std::find(seen.begin(), seen.end(), milestone) == seen.end()) {
      return ::testing::AssertionFailure() << "never at " << milestone;
    }
  }
  if (values.back().value("targetId", "") != "complete") {
    return ::testing::AssertionFailure() << "did not end with complete";
  }
  return ::testing::AssertionSuccess();
}

class UpdateDriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A short root: the keyring's control socket lies below it, and socket paths are short.
    root_ = make_scratch_folder("upd");
    client_ = client_folder(root_);
    if (IsSkipped()) return;
    fs::copy(world().pristine_client, client_, fs::copy_options::recursive);
    test_service::ServiceOptions options;
    options.trust_dir = root_ / "service-trust";
    options.ca_cert_file = world().trust_dir + "/ca.pem";
    options.ca_key_file = world().trust_dir + "/ca.key";
    service_ = std::make_unique<test_service::TestService>(options);
    service_->add_account(test_service::Account{"ann", "pw", false});
    serve(world().r1);
    home_.root = root_ / "player";
    home_.create(service_->base_url());
    const json settings = {{"apiBaseUrl", service_->base_url()}, {"clientRoot", client_.string()}};
    std::ofstream(home_.app_dir() / "settings.json") << settings.dump(2) << "\n";
  }
  void TearDown() override {
    service_.reset();
    release_client_folder();
    remove_scratch_folder(root_);
  }
  // Where the client folder goes: below the scratch folder unless a fixture places it elsewhere
  // (on a volume of its own); such a fixture may skip the test from here.
  virtual fs::path client_folder(const fs::path& scratch) { return scratch / "client"; }
  // Runs before the scratch folder is removed.
  virtual void release_client_folder() {}

  static const DriverWorld& world() { return driver_world(); }
  std::unique_ptr<DriverRun> start(const std::map<std::string, std::string>& env = {},
                                   const std::vector<std::string>& wrapper = {},
                                   const std::string& before = "") {
    return std::make_unique<DriverRun>(home_, QELVO_DRIVER, before, env, wrapper);
  }
  void serve(const std::string& release) {
    service_->serve_release(test_service::ReleaseSite{release, {}});
  }
  fs::path client_file(const std::string& rel) const { return client_ / rel; }
  ::testing::AssertionResult client_is(const std::string& release) const {
    for (const auto& rel : kTargets) {
      if (!fs::exists(client_file(rel))) return ::testing::AssertionFailure() << rel << " missing";
      if (read_text(client_file(rel)) != read_text(release + "/final/" + rel)) {
        return ::testing::AssertionFailure() << rel << " differs";
      }
    }
    return ::testing::AssertionSuccess();
  }
  bool marker_present() const { return fs::exists(client_file(kMarker)); }
  void damage(const std::string& rel) {
    std::string bytes = read_text(client_file(rel));
    bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x5a);
    fs::remove(client_file(rel));
    write_text(client_file(rel), bytes);
  }
  void write_repair_source() {
    const fs::path folder = home_.app_dir() / ".qelvo-v2-repair";
    fs::create_directories(folder);
    ASSERT_TRUE(run_program({"/usr/bin/zstd", "-q", "-f", "-1", "--check",
                             world().pristine_client + "/game_pak", "-o",
                             (folder / "game-pak-pristine.zst").string()}));
  }
  // initialize, then sign-in, which assesses the client as `disposition`.
  void sign_in(DriverRun& d, const std::string& disposition) {
    answer_ok(d.call("initialize {}"));
    const json signed_in = answer_ok(d.call(kLogin));
    EXPECT_EQ(tag_of(signed_in, "clientDisposition"), disposition) << signed_in.dump();
    d.take_events();
  }
  json expect_ready_update(DriverRun& d) {
    const json snapshot = answer_ok(d.call("update_client {}"));
    EXPECT_EQ(tag_of(snapshot, "clientDisposition"), "ready") << snapshot.dump();
    EXPECT_TRUE(whole_update_progress(d.take_events()));
    return snapshot;
  }
  std::string error_of(DriverRun& d, const std::string& line) {
    const json answer = d.call(line);
    EXPECT_FALSE(answer.contains("ok")) << answer.dump();
    d.take_events();
    return answer.value("err", "");
  }
  std::string state_tag(DriverRun& d, const char* member) {
    return tag_of(answer_ok(d.call("get_state {}")), member);
  }

  fs::path root_;
  fs::path client_;
  DriverHome home_;
  std::unique_ptr<test_service::TestService> service_;
};

}  // namespace qelvo::testing
