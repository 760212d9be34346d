// demo-service given no build folder, an option without its value or an unknown argument: the
// usage line alone on standard error (after the unknown argument's own line), exit code 2, and
// nothing started.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "child_process.hpp"

namespace qelvo::testing {
namespace {

constexpr char kUsage[] = "usage: demo-service BUILD_DIR [--port N] [--demo-dir DIR]\n";

TEST(DemoService, WrongArgumentsPrintTheUsageAlone) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{}, kUsage},
      {{""}, kUsage},
      {{"--port", "0"}, kUsage},
      {{"build", "--port"}, kUsage},
      {{"build", "--demo-dir"}, kUsage},
      {{"build", "--port", "0", "--demo-dir", ""}, kUsage},
      {{"build", "--quiet"}, std::string("demo-service: unknown argument --quiet\n") + kUsage},
  };
  const char* path = std::getenv("PATH");
  for (const Case& c : cases) {
    std::vector<std::string> argv = {"/usr/bin/env", "bash", QELVO_DEMO_SERVICE};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const ChildResult done = run_child(argv, {{"PATH", path ? path : "/usr/bin:/bin"}}, "");
    const std::string shown = ::testing::PrintToString(c.args);
    EXPECT_EQ(done.exit_code, 2) << shown;
    EXPECT_EQ(done.out, "") << shown;
    EXPECT_EQ(done.err, c.err) << shown;
  }
}

}  // namespace
}  // namespace qelvo::testing
