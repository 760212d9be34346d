// The locks of the restore of the pristine base last only as long as the step: once it has
// returned, restored or refused after publication, nothing of the step is locked any more.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "launcher-core/install/repair_steps.hpp"
#include "platform/os/flock.hpp"
#include "platform/tests/lock_probe.hpp"
#include "repair_fixture.hpp"
#include "support.hpp"

namespace qelvo::install {
namespace {

using namespace testing;
using qelvo::testing::lock_attempt_elsewhere;

// What a separate open of `path` gets when it asks for the exclusive lock at once.
platform::LockAttempt lock_attempt(const std::string& path) {
  auto attempt = lock_attempt_elsewhere(path);
  EXPECT_TRUE(attempt) << path << ": " << (attempt ? "" : attempt.error().text());
  return attempt ? attempt.value() : platform::LockAttempt::Busy;
}

// The restored game_pak is handed back open but unlocked, and a refusal of the published file
// leaves it unlocked too; the repair lock is free either way. The repair source keeps the lock of
// its holder.
TEST_F(RepairSourceTest, ARestoreReleasesItsLocksBeforeItReturns) {
  const std::string made = ours();
  auto source = check_repair_source(made, artifact, {});
  ASSERT_TRUE(source) << source.error().text();
  const std::string game_pak = dir / "client/game_pak";
  const std::string repair_lock = dir / "client/.game_pak.qelvo-repair.lock";
  const struct {
    const char* name;
    Change change;  // made to game_pak at the binding's first report
    bool restored;
  } cases[] = {
      {"restored", Change::None, true},
      {"refused after publication", Change::FlipFirst, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool changed = false;
    ProgressSink progress = [&](std::string_view op, std::string_view, std::uint64_t,
                                std::uint64_t) {
      if (op == "repair-base-binding" && !changed) {
        changed = true;
        change_file(game_pak, c.change);
      }
    };
    auto restored = restore_pristine_base_file(artifact, source.value(), game_pak, 0, progress);
    EXPECT_TRUE(changed);
    ASSERT_EQ(restored.ok(), c.restored) << (restored ? "" : restored.error().text());
    EXPECT_EQ(lock_attempt(game_pak), platform::LockAttempt::Acquired);
    EXPECT_EQ(lock_attempt(repair_lock), platform::LockAttempt::Acquired);
    EXPECT_EQ(lock_attempt(made), platform::LockAttempt::Busy);
    ASSERT_EQ(::unlink(game_pak.c_str()), 0);
  }
}

}  // namespace
}  // namespace qelvo::install
