// The repair source's checks of what it reads and writes: a pristine base that changes size while
// it is compressed, each refusal of the pristine-output check (alone and inside the restore), and
// the second name that a publication by hard link can leave behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>

#include "launcher-core/install/repair_codec.hpp"
#include "launcher-core/install/repair_location.hpp"
#include "launcher-core/install/repair_steps.hpp"
#include "platform/os/replace_test_hooks.hpp"
#include "repair_fixture.hpp"
#include "support.hpp"

namespace qelvo::install {
namespace {

using namespace testing;

// The base is checked for its signed size before the stage is made; a base that grows or shrinks
// afterwards, while it is compressed, is refused and the stage removed.
TEST_F(RepairSourceTest, ABaseThatChangesSizeWhileItIsCompressed) {
  const std::string repair = dir / "r/game-pak-pristine.zst";
  const std::string stage = dir / "r/.game-pak-pristine.zst.qelvo-repair-stage";
  const struct {
    Change change;
    std::string text;
  } cases[] = {
      {Change::Append, "launcher repair source pristine base size mismatch: expected 1000000, got 1000001"},
      {Change::Truncate, "launcher repair source pristine base ended early"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    write_file(dir / "changing", base);
    bool changed = false;
    ProgressSink progress = [&](std::string_view op, std::string_view, std::uint64_t, std::uint64_t) {
      if (op == "repair-source-compressing" && !changed) {
        changed = true;
        change_file(dir / "changing", c.change);
      }
    };
    auto created = create_repair_source_file(artifact, open_read(dir / "changing"), repair, 0, progress, 2);
    EXPECT_TRUE(changed);
    EXPECT_EQ(created ? std::string("ok") : created.error().text(), c.text);
    EXPECT_FALSE(exists_no_follow(stage));
    EXPECT_FALSE(exists_no_follow(repair));
    ::unlink(repair.c_str());
  }
}

TEST_F(RepairSourceTest, EachRefusalOfThePristineOutputCheck) {
  std::string flipped = base;
  flipped[500000] ^= 1;
  const std::string n = std::to_string(base.size());
  struct Case {
    const char* name;
    std::string content;
    Change at_start;  // after the length check, before the first read
    Change at_end;    // after the last chunk, before the probe for one more byte
    int open_flags;
    bool cancel;
    std::string text;
  };
  const Case cases[] = {
      {"accepted", base, Change::None, Change::None, O_RDONLY, false, "ok"},
      {"longer", base + "x", Change::None, Change::None, O_RDONLY, false,
       "launcher repair source pristine output size mismatch: expected " + n + ", got 1000001"},
      {"shorter", base.substr(1), Change::None, Change::None, O_RDONLY, false,
       "launcher repair source pristine output size mismatch: expected " + n + ", got 999999"},
      {"shrinks while read", base, Change::Truncate, Change::None, O_RDONLY, false,
       "launcher repair source pristine output ended early"},
      {"grows while read", base, Change::None, Change::Append, O_RDONLY, false,
       "launcher repair source has trailing or concatenated frame data"},
      {"other bytes", flipped, Change::None, Change::None, O_RDONLY, false,
       "launcher repair source pristine output identity does not match"},
      {"unreadable handle", base, Change::None, Change::None, O_WRONLY, false,
       "launcher repair source I/O failed: Bad file descriptor (os error 9)"},
      {"cancelled", base, Change::None, Change::None, O_RDONLY, true,
       "launcher repair source was cancelled during VerifyingPristineBase"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir / "output";
    write_file(path, c.content);
    platform::UniqueFd fd(::open(path.c_str(), c.open_flags | O_CLOEXEC));
    ASSERT_TRUE(fd.valid());
    CancelMark cancel;
    if (c.cancel) cancel.request();
    ProgressSink sink(
        [&](std::string_view op, std::string_view, std::uint64_t done, std::uint64_t total) {
          EXPECT_EQ(op, "repair-base-verifying");
          if (done == 0) change_file(path, c.at_start);
          if (done == total) change_file(path, c.at_end);
        },
        cancel);
    auto r = verify_pristine_output(fd.get(), base_id, RepairSourcePhase::VerifyingPristineBase, sink);
    EXPECT_EQ(r ? std::string("ok") : r.error().text(), c.text);
  }
}

// Inside the restore: the check of the flushed stage removes the stage it refuses; the check of the
// published game_pak leaves it in place and reports it committed but unverified.
TEST_F(RepairSourceTest, PristineOutputRefusalsThroughTheRestore) {
  auto source = check_repair_source(ours(), artifact, {});
  ASSERT_TRUE(source) << source.error().text();
  const std::string game_pak = dir / "client/game_pak";
  const std::string stage = dir / "client/.game_pak.qelvo-repair-stage";
  const struct {
    std::string phase;
    Change change;  // made at the phase's first report
    std::string text;
    bool output_left;
  } cases[] = {
      {"repair-base-verifying", Change::Append,
       "launcher repair source has trailing or concatenated frame data", false},
      {"repair-base-binding", Change::FlipFirst,
       "launcher repair source committed output " + game_pak +
           " but retained-handle verification failed: launcher repair source pristine output "
           "identity does not match",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.phase);
    bool changed = false;
    ProgressSink progress = [&](std::string_view op, std::string_view, std::uint64_t, std::uint64_t) {
      if (op == c.phase && !changed) {
        changed = true;
        change_file(c.output_left ? game_pak : stage, c.change);
      }
    };
    auto restored = restore_pristine_base_file(artifact, source.value(), game_pak, 0, progress);
    EXPECT_TRUE(changed);
    EXPECT_EQ(restored ? std::string("ok") : restored.error().text(), c.text);
    EXPECT_FALSE(exists_no_follow(stage));
    EXPECT_EQ(exists_no_follow(game_pak), c.output_left);
    ::unlink(game_pak.c_str());
  }
}

#ifdef QELVO_TEST_HOOKS
// Where the file system cannot rename without replacing, the repair source is published by a hard
// link and the removal of the stage name; when that removal fails, the next probe of the location
// removes the stage name instead of refusing the repair source for its second link. A stage that
// is a file of its own is left to the steps' clean-up.
TEST_F(RepairSourceTest, AStageLeftAsASecondNameOfTheRepairSourceIsRemovedByTheNextProbe) {
  const std::string folder = dir / "data/.qelvo-v2-repair";
  const std::string repair = folder + "/game-pak-pristine.zst";
  const std::string stage = folder + "/.game-pak-pristine.zst.qelvo-repair-stage";
  const std::string client = dir / "client";
  ASSERT_EQ(::mkdir(client.c_str(), 0755), 0);
  platform::replace_test_hooks::set_link_fallback(EIO);
  auto created = create_repair_source_file(artifact, open_read(dir / "base"), repair, 0, {}, 2);
  platform::replace_test_hooks::set_link_fallback(std::nullopt);
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().text(), "launcher repair source publication failed; inspect stage " + stage +
                                        " and output " + repair +
                                        ": launcher content I/O failed: Input/output error (os error 5)");
  struct stat st {};
  ASSERT_EQ(::stat(repair.c_str(), &st), 0);
  ASSERT_EQ(st.st_nlink, 2u);
  const std::string published = read_file(repair);

  ASSERT_TRUE(probe_repair_source_location(repair, client, {}));
  EXPECT_FALSE(exists_no_follow(stage));
  ASSERT_EQ(::stat(repair.c_str(), &st), 0);
  EXPECT_EQ(st.st_nlink, 1u);
  EXPECT_EQ(read_file(repair), published);
  auto checked = check_repair_source(repair, artifact, {});
  ASSERT_TRUE(checked) << checked.error().text();
  checked->file.reset();

  write_file(stage, "a stage of its own");
  ASSERT_TRUE(probe_repair_source_location(repair, client, {}));
  EXPECT_EQ(read_file(stage), "a stage of its own");
  EXPECT_EQ(read_file(repair), published);
}
#endif

}  // namespace
}  // namespace qelvo::install
