// Client recovery refusals that leave the marker and the record as they were: a marker that cannot
// be read or parsed, and a pending clean-up stopped at launch.lock, by the running game, or by a
// marker that appeared after it was looked for. Each ends recoveryRequired, emits the state and
// answers its own text.
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "flow_support.hpp"
#include "launcher-core/install/install_marker.hpp"
#include "launcher-core/locks/lock_files.hpp"
#include "launcher-core/update/client_recovery.hpp"
#include "platform/os/error.hpp"
#include "platform/tests/named_process.hpp"

namespace qelvo::update {
namespace {

using namespace testing;

std::string canonical_marker(FlowScene& s) {
  return (fs::canonical(s.client().client()) / install::kInstallMarkerName).string();
}

std::string marker_at(FlowScene& s) {
  return s.client().client() + "/" + std::string(install::kInstallMarkerName);
}

// The marker job fails before anything began. Recovery becomes required, the state is emitted once,
// the job's text is the answer, and whatever is at the marker path stays there.
TEST(ClientRecoveryRefusal, AnUnreadableOrInvalidMarker) {
  struct Case {
    std::string name;
    // Prepares the client (or selects another root) and answers the expected text.
    std::function<std::string(FlowScene&)> arrange;
  };
  const std::vector<Case> cases = {
      {"a folder at the marker path",
       [](FlowScene& s) {
         fs::create_directory(marker_at(s));
         return "client update storage failed: launcher content path is redirected or unsafe: " +
                canonical_marker(s);
       }},
      {"a link at the marker path",
       [](FlowScene& s) {
         write_file(s.client().data() + "/elsewhere.json", "{}\n");
         fs::create_symlink(s.client().data() + "/elsewhere.json", marker_at(s));
         return "client update storage failed: launcher content path is redirected or unsafe: " +
                canonical_marker(s);
       }},
      {"an empty marker",
       [](FlowScene& s) {
         write_file(marker_at(s), "");
         return "client update storage failed: launcher content file " + canonical_marker(s) +
                " has size 0, outside 1..=4096";
       }},
      {"a marker over the limit",
       [](FlowScene& s) {
         write_file(marker_at(s), std::string(4096, ' ') + "\n");
         return "client update storage failed: launcher content file " + canonical_marker(s) +
                " has size 4097, outside 1..=4096";
       }},
      {"a marker without its final line feed",
       [](FlowScene& s) {
         write_file(marker_at(s), "{}");
         return std::string(
             "client update marker is invalid: install marker is not bounded ASCII "
             "JSON followed by one LF");
       }},
      {"a marker written for another client folder",
       [](FlowScene& s) {
         auto other = install::build_install_marker(world().a2.release, s.client().data());
         EXPECT_TRUE(other) << other.error().text();
         if (!other) return std::string("no marker was built");
         auto bytes = install::serialize_install_marker(other.value());
         EXPECT_TRUE(bytes) << bytes.error().text();
         if (!bytes) return std::string("no marker was serialized");
         write_file(marker_at(s), bytes.value());
         return std::string(
             "client update marker is invalid: install marker does not identify the "
             "required release and client");
       }},
      {"a selected folder whose metadata cannot be read",
       [](FlowScene& s) {
         const std::string loop = s.client().data() + "/loop";
         fs::create_symlink(loop, loop);
         s.host().state.client_root = loop;
         return "client update I/O failed: " + platform::OsError::of(ELOOP).text();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FlowScene s;
    s.host().state.pending = PendingRecovery{s.client().client(), s.host().state.generation};
    const std::string expected = c.arrange(s);
    const bool marker_is_file = fs::is_regular_file(fs::symlink_status(marker_at(s)));
    const std::string marker_bytes = marker_is_file ? read_file(marker_at(s)) : std::string();

    auto r = recover_client(s.host(), s.env());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), expected);
    EXPECT_EQ(r.error().kind(), RecoveryError::Kind::ClientUpdate);
    EXPECT_TRUE(s.host().state.recovery_required);
    EXPECT_EQ(s.host().transitions, std::vector<std::string>{"require_client_recovery"});
    EXPECT_EQ(s.host().emitted, 1);
    // The record is neither used nor dropped on this path.
    ASSERT_TRUE(s.host().state.pending);
    if (marker_is_file) {
      EXPECT_EQ(read_file(marker_at(s)), marker_bytes);
    }
  }
}

// What a case holds while the recovery runs: launch.lock, or a running game.
struct Holds {
  std::optional<locks::LockFileGuard> launch_lock;
  std::unique_ptr<qelvo::testing::TempDir> game_dir;
  std::unique_ptr<qelvo::testing::NamedSleeper> game;
};

// A pending clean-up (no marker when it was read) that cannot end: it began and emitted that, then
// recovery is required again, emitted, with the record kept for the next run.
TEST(ClientRecoveryRefusal, ThePendingCleanupStops) {
  struct Case {
    std::string name;
    // Answers the expected text.
    std::function<std::string(FlowScene&, Holds&)> arrange;
  };
  const std::vector<Case> cases = {
      {"launch.lock held by another launch",
       [](FlowScene& s, Holds& holds) {
         auto held = locks::take_launch_lock(s.env().data_dir);
         EXPECT_TRUE(held) << held.error().text();
         if (held) holds.launch_lock = std::move(held.value());
         return std::string("another launch is already in progress");
       }},
      {"the game running",
       [](FlowScene&, Holds& holds) {
         holds.game_dir = std::make_unique<qelvo::testing::TempDir>();
         holds.game =
             std::make_unique<qelvo::testing::NamedSleeper>(*holds.game_dir, "velmoran.exe");
         EXPECT_GT(holds.game->pid(), 0);
         return std::string(
             "Velmoran is already running; close it before updating or launching again");
       }},
      {"a marker that appeared after it was looked for",
       [](FlowScene& s, Holds&) {
         // Written inside the state step that begins the clean-up, after the marker job found none.
         const std::string marker = marker_at(s);
         FakeHost& host = s.host();
         host.before_step = [&host, marker](FakeState&) {
           host.before_step = [marker](FakeState&) { write_file(marker, "{}\n"); };
         };
         return "an unfinished client update already exists: " + canonical_marker(s);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FlowScene s;
    s.host().state.recovery_required = true;
    const PendingRecovery record{s.client().client(), s.host().state.generation};
    s.host().state.pending = record;
    auto holds = std::make_unique<Holds>();
    const std::string expected = c.arrange(s, *holds);

    auto r = recover_client(s.host(), s.env());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), expected);
    EXPECT_TRUE(s.host().state.recovery_required);
    EXPECT_EQ(s.host().transitions,
              (std::vector<std::string>{"begin_client_recovery", "require_client_recovery"}));
    EXPECT_EQ(s.host().emitted, 2);
    ASSERT_TRUE(s.host().state.pending);
    EXPECT_EQ(s.host().state.pending->client_root, record.client_root);
    EXPECT_EQ(s.host().state.pending->selection_generation, record.selection_generation);
    holds.reset();
    // The clean-up gave launch.lock back on its way out: the next launch takes it.
    auto next = locks::take_launch_lock(s.env().data_dir);
    EXPECT_TRUE(next) << next.error().text();
  }
}

}  // namespace
}  // namespace qelvo::update
