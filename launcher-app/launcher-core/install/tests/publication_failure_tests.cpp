// A publication whose rename fails with an I/O error: the stage never had the final name, so it is
// removed as after any failure before publication, the error is the system's I/O error, and no
// output is named; with the disk working again the same step gets through. The stage is still open
// when it is compared with its path and removed: a driver that numbers its files anew once nothing
// holds them open (exFAT through FUSE) must not get the chance in between.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "launcher-core/install/repair_steps.hpp"
#include "launcher-core/install/side_file_test_hooks.hpp"
#include "platform/os/fault_injection.hpp"
#include "reconstruction_fixture.hpp"
#include "repair_fixture.hpp"

namespace qelvo::install {
namespace {

using namespace testing;

#ifdef QELVO_TEST_HOOKS
// Arms the next disk-changing operation to fail with EIO at the last progress report of `phase`:
// the verification of the flushed stage, after which only the publishing rename changes the disk.
ProgressSink fail_the_next_rename_after(std::string phase, bool& armed) {
  return [phase = std::move(phase), &armed](std::string_view op, std::string_view,
                                            std::uint64_t done, std::uint64_t total) {
    if (op == phase && done == total && !armed) {
      armed = true;
      platform::fault_arm(1, platform::FaultAction::Eio);
    }
  };
}

const std::string kIo = "I/O failed: Input/output error (os error 5)";

// While it lives: how many descriptors of this process held the stage at `stage` each time a
// failed step came to compare it with its path and remove it.
class StageHoldsAtRemoval {
 public:
  explicit StageHoldsAtRemoval(std::string stage) {
    side_file_test_hooks::set_before_stale_removal(
        [this, stage = std::move(stage)](const std::string& path) {
          if (path == stage) counts.push_back(descriptors_of(path));
        });
  }
  StageHoldsAtRemoval(const StageHoldsAtRemoval&) = delete;
  StageHoldsAtRemoval& operator=(const StageHoldsAtRemoval&) = delete;
  ~StageHoldsAtRemoval() { side_file_test_hooks::set_before_stale_removal({}); }
  std::vector<int> counts;
};

TEST_F(ReconstructionTest, ARenameThatFailsLeavesNoStageAndNamesNoOutput) {
  const SparseFixture f = make_sparse(random_bytes(20000, 91), {{300, "patched"}}, "tail");
  const std::string stage = root + "/.game_pak.qelvo-sparse-stage";
  const std::string output = root + "/game_pak";
  bool armed = false;
  progress = fail_the_next_rename_after("game-pak-stage-verifying", armed);
  std::optional<StageHoldsAtRemoval> holds(stage);
  auto failed = apply(f);
  platform::fault_disarm();
  const std::vector<int> held = holds->counts;
  holds.reset();
  ASSERT_TRUE(armed);
  EXPECT_EQ(held, std::vector<int>{1});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "sparse target preparation failed: launcher sparse-v1 " + kIo);
  EXPECT_FALSE(exists_no_follow(stage));
  EXPECT_FALSE(exists_no_follow(output));

  progress = {};
  auto again = apply(f);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(read_file(output), f.target);
}

TEST_F(RepairSourceTest, ARenameThatFailsLeavesNoStageAndNamesNoOutput) {
  const std::string repair = dir / "data/.qelvo-v2-repair/game-pak-pristine.zst";
  const std::string game_pak = dir / "client/game_pak";
  ASSERT_EQ(::mkdir((dir / "client").c_str(), 0755), 0);
  auto source = check_repair_source(ours(), artifact, {});
  ASSERT_TRUE(source) << source.error().text();
  struct Case {
    const char* name;
    std::string verifying;  // the phase that checks the flushed stage
    std::string output;
    std::function<std::string(const ProgressSink&)> step;  // "ok" or the error text
  };
  const Case cases[] = {
      {"create", "repair-source-verifying", repair,
       [&](const ProgressSink& progress) {
         auto r =
             create_repair_source_file(artifact, open_read(dir / "base"), repair, 0, progress, 2);
         return r ? std::string("ok") : r.error().text();
       }},
      {"restore", "repair-base-verifying", game_pak,
       [&](const ProgressSink& progress) {
         auto r = restore_pristine_base_file(artifact, source.value(), game_pak, 0, progress);
         return r ? std::string("ok") : r.error().text();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = c.output.substr(0, c.output.rfind('/'));
    const std::string stage =
        folder + "/." + c.output.substr(folder.size() + 1) + ".qelvo-repair-stage";
    bool armed = false;
    std::optional<StageHoldsAtRemoval> holds(stage);
    const std::string text = c.step(fail_the_next_rename_after(c.verifying, armed));
    platform::fault_disarm();
    const std::vector<int> held = holds->counts;
    holds.reset();
    EXPECT_TRUE(armed);
    EXPECT_EQ(held, std::vector<int>{1});
    EXPECT_EQ(text, "launcher repair source " + kIo);
    EXPECT_FALSE(exists_no_follow(stage));
    EXPECT_FALSE(exists_no_follow(c.output));

    EXPECT_EQ(c.step({}), "ok");
    EXPECT_TRUE(exists_no_follow(c.output));
  }
}
#endif

}  // namespace
}  // namespace qelvo::install
