// The sparse stage of the reconstruction: a link at its name, and a stage that cannot be created.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/os/fault_injection.hpp"
#include "reconstruction_fixture.hpp"

namespace qelvo::install {
namespace {

using namespace testing;

struct StageCase {
  const char* name;
  // Done before the apply; `elsewhere` is a path outside the client.
  std::function<void(const std::string& stage, const std::string& elsewhere)> before;
  std::string text;  // after "sparse target preparation failed: launcher sparse-v1 "
  // Whether the stage name holds a link to `elsewhere` afterwards; otherwise it holds nothing.
  bool link_left;
};

bool names_link_to(const std::string& path, const std::string& target) {
  char buffer[4096];
  const ssize_t n = ::readlink(path.c_str(), buffer, sizeof buffer);
  return n > 0 && std::string(buffer, static_cast<std::size_t>(n)) == target;
}

// The apply stops before anything is written: a link at the stage name (to a file elsewhere or to
// nothing) is refused as an unsafe path and left as it is, the file it names keeps its bytes and a
// missing one is not made; a stage that cannot be created gives the storage error with the system's
// text. Either way no game_pak and no stage appear, the sparse lock is free again, and the apply
// gets through once the stage name is clear.
TEST_F(ReconstructionTest, ALinkAtTheStageNameOrAStageThatCannotBeCreated) {
  const SparseFixture f = make_sparse(random_bytes(20000, 81), {{300, "patched"}}, "tail");
  const std::string stage = root + "/.game_pak.qelvo-sparse-stage";
  const std::string lock = root + "/.game_pak.qelvo-sparse.lock";
  const std::string output = root + "/game_pak";
  const std::string elsewhere = dir / "the-players-file";
  std::vector<StageCase> cases = {
      {"a link to a file elsewhere",
       [](const std::string& stage, const std::string& elsewhere) {
         write_file(elsewhere, "the player's file");
         ASSERT_EQ(::symlink(elsewhere.c_str(), stage.c_str()), 0);
       },
       "storage path is invalid: launcher content path is redirected or unsafe: " + stage, true},
      {"a link to nothing",
       [](const std::string& stage, const std::string& elsewhere) {
         ASSERT_EQ(::symlink(elsewhere.c_str(), stage.c_str()), 0);
       },
       "storage path is invalid: launcher content path is redirected or unsafe: " + stage, true},
  };
#ifdef QELVO_TEST_HOOKS
  // The lock file exists from the cases before, so the stage's creation is the first operation of
  // the apply that changes the disk.
  cases.push_back({"the stage cannot be created",
                   [](const std::string&, const std::string&) {
                     platform::fault_arm(1, platform::FaultAction::Enospc);
                   },
                   "storage path is invalid: launcher content I/O failed: No space left on device "
                   "(os error 28)",
                   false});
#endif
  for (const StageCase& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(elsewhere.c_str());
    c.before(stage, elsewhere);
    const bool had_file = exists_no_follow(elsewhere);
    auto r = apply(f);
#ifdef QELVO_TEST_HOOKS
    platform::fault_disarm();
#endif
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "sparse target preparation failed: launcher sparse-v1 " + c.text);
    EXPECT_FALSE(exists_no_follow(output));
    EXPECT_EQ(exists_no_follow(stage), c.link_left);
    if (c.link_left) EXPECT_TRUE(names_link_to(stage, elsewhere));
    EXPECT_EQ(exists_no_follow(elsewhere), had_file);
    if (had_file) EXPECT_EQ(read_file(elsewhere), "the player's file");
    EXPECT_TRUE(phases.empty());
    {
      platform::UniqueFd lock_fd(::open(lock.c_str(), O_RDWR | O_CLOEXEC));
      ASSERT_TRUE(lock_fd.valid());
      EXPECT_EQ(::flock(lock_fd.get(), LOCK_EX | LOCK_NB), 0);
    }

    ::unlink(stage.c_str());
    auto again = apply(f);
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(read_file(output), f.target);
    EXPECT_FALSE(exists_no_follow(stage));
    again->file.reset();
    ASSERT_EQ(::unlink(output.c_str()), 0);
    phases.clear();
  }
}

}  // namespace
}  // namespace qelvo::install
