// The data folder the error log goes to is the launcher's own: a link planted there, leading to a
// folder or nowhere yet, is not followed, and nothing is written or made at its target.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "launcher-core/errorlog/error_log.hpp"
#include "platform/tests/os_test_support.hpp"

namespace qelvo::errorlog {
namespace {

using qelvo::testing::exists_no_follow;
using qelvo::testing::TempDir;

TEST(AppendErrorLog, NeverFollowsALinkAtTheDataFolder) {
  TempDir dir;
  std::filesystem::create_directories(dir / "elsewhere");
  ASSERT_EQ(::symlink((dir / "elsewhere").c_str(), (dir / "linked-data").c_str()), 0);
  append_error_log(dir / "linked-data", "c", "m");
  EXPECT_TRUE(std::filesystem::is_empty(dir / "elsewhere"));

  ASSERT_EQ(::symlink((dir / "not-yet").c_str(), (dir / "dangling-data").c_str()), 0);
  append_error_log(dir / "dangling-data", "c", "m");
  EXPECT_FALSE(exists_no_follow(dir / "not-yet"));

  // Below a real folder the missing data folder is made as usual.
  append_error_log(dir / "made/data", "c", "m");
  EXPECT_TRUE(exists_no_follow(dir / "made/data/logs/launcher-errors.log"));
}

}  // namespace
}  // namespace qelvo::errorlog
