// Finding the Windows program loader: the rules of binfmt_misc as the kernel shows them, a real
// binfmt_misc instance of a user namespace of the test's own (never the machine's), and PATH.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "launch_test_support.hpp"
#include "launcher-core/launch/windows_loader.hpp"
#include "platform/os/spawn.hpp"

namespace qelvo::launch {
namespace {

using qelvo::testing::write_file;
using testing::TempDir;

// Writes `text` to a file of binfmt_misc (which takes one write, without a line feed needed).
void write_file_to_register(const std::string& text,
                            const std::string& path = "/proc/sys/fs/binfmt_misc/register") {
  FILE* f = std::fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr) << path;
  std::fputs(text.c_str(), f);
  EXPECT_EQ(std::fclose(f), 0) << path << ": " << text;
}

TEST(WindowsLoader, RulesForWindowsProgramsAreRecognised) {
  struct Case {
    const char* text;
    bool enabled;
    bool windows;
  };
  const Case cases[] = {
      {"enabled\ninterpreter /usr/bin/wine\nflags: \noffset 0\nmagic 4d5a\n", true, true},
      {"disabled\ninterpreter /usr/bin/wine\nflags: \noffset 0\nmagic 4d5a\n", false, true},
      {"enabled\ninterpreter /usr/bin/wine\nflags: F\noffset 0\nmagic 4d5a90\nmask ffffff\n", true,
       true},
      {"enabled\ninterpreter /usr/bin/wine\nflags: \nextension .exe\n", true, true},
      {"enabled\ninterpreter /usr/bin/wine\nflags: \nextension .EXE\n", true, true},
      {"enabled\ninterpreter /usr/bin/wine\nflags: \noffset 2\nmagic 4d5a\n", true, false},
      {"enabled\ninterpreter /usr/bin/wine\nflags: \noffset 0\nmagic 4d5a\nmask ff00\n", true,
       false},
      {"enabled\ninterpreter /usr/bin/qemu-arm\nflags: \noffset 0\nmagic 7f454c46\n", true, false},
      {"enabled\ninterpreter /usr/bin/mono\nflags: \nextension .dll\n", true, false},
      {"", false, false},
  };
  for (const Case& c : cases) {
    const BinfmtRule rule = parse_binfmt_rule(c.text);
    EXPECT_EQ(rule.enabled, c.enabled) << c.text;
    EXPECT_EQ(rule.windows, c.windows) << c.text;
  }
  EXPECT_EQ(parse_binfmt_rule(cases[0].text).interpreter, "/usr/bin/wine");
}

// PATH: only absolute entries are searched (an empty one would be the working folder), and only an
// executable file counts.
TEST(WindowsLoader, PathGivesTheFirstExecutableWine) {
  TempDir dir;
  const std::string plain = dir / "plain", runnable = dir / "runnable";
  std::filesystem::create_directories(plain);
  std::filesystem::create_directories(runnable);
  write_file(plain + "/wine", "not a program\n");
  write_file(runnable + "/wine", "#!/bin/sh\n");
  ::chmod((runnable + "/wine").c_str(), 0755);
  std::filesystem::create_directories(dir / "cwd");
  write_file(dir / "cwd/wine", "#!/bin/sh\n");
  ::chmod((dir / "cwd/wine").c_str(), 0755);
  const std::string cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir / "cwd");
  LoaderSearch search;
  search.binfmt_dir = dir / "none";
  search.path = ":cwd-relative:" + plain + ":" + runnable + "/";
  auto found = find_windows_loader(search);
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(found) << found.error().text();
  EXPECT_EQ(*found, runnable + "/wine");
  search.path = plain;
  auto none = find_windows_loader(search);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), kNoWindowsLoader);
}

// Run by the test below inside a user and mount namespace of its own, with binfmt_misc mounted there
// and these rules registered: "missing" (MZ, a Wine loader that does not exist), "other" (another
// format, an existing program), "cli" (MZ, an existing program that is not Wine's). Skipped
// anywhere else.
TEST(WindowsLoaderInsideANamespace, TheRuleDecidesWhichLoaderRuns) {
  const char* loader = std::getenv("QELVO_TEST_RULE_LOADER");
  if (loader == nullptr) GTEST_SKIP() << "runs only inside the namespace the next test makes";
  LoaderSearch search;
  search.path = "/nonexistent";
  auto missing = find_windows_loader(search);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), std::string(kRuleLoaderMissing) + "/nonexistent/wine" +
                                        std::string(kRuleLoaderMissingEnd));
  // A usable rule wins over PATH.
  write_file_to_register(std::string(":usable:M::MZ::") + loader + ":");
  auto found = find_windows_loader(search);
  ASSERT_TRUE(found) << found.error().text();
  EXPECT_EQ(*found, loader);
  // A rule switched off is passed over.
  write_file_to_register("0", "/proc/sys/fs/binfmt_misc/usable");
  auto off = find_windows_loader(search);
  ASSERT_FALSE(off);
  // binfmt_misc switched off as a whole counts as no rule: PATH decides.
  write_file_to_register("1", "/proc/sys/fs/binfmt_misc/usable");
  write_file_to_register("0", "/proc/sys/fs/binfmt_misc/status");
  auto disabled = find_windows_loader(search);
  ASSERT_FALSE(disabled);
  EXPECT_EQ(disabled.error().text(), kNoWindowsLoader);
}

TEST(WindowsLoader, ARealBinfmtRuleInANamespaceOfTheTestsOwn) {
  TempDir dir;
  const std::string loader = dir / "wine-stable";
  write_file(loader, "#!/bin/sh\n");
  ::chmod(loader.c_str(), 0755);
  platform::SpawnOptions options;
  options.program = "/usr/bin/unshare";
  options.args = {"--user", "--map-root-user", "--mount", "/bin/sh", "-c",
                  "mount -t binfmt_misc none /proc/sys/fs/binfmt_misc && "
                  "echo ':missing:M::MZ::/nonexistent/wine:' > /proc/sys/fs/binfmt_misc/register && "
                  "echo ':other:M::QELVO::/bin/true:' > /proc/sys/fs/binfmt_misc/register && "
                  "echo ':cli:M::MZ::/bin/true:' > /proc/sys/fs/binfmt_misc/register && "
                  "exec \"$0\" --gtest_filter=WindowsLoaderInsideANamespace.*",
                  std::filesystem::read_symlink("/proc/self/exe").string()};
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  env.push_back("QELVO_TEST_RULE_LOADER=" + loader);
  options.environment = env;
  auto child = platform::spawn_process(options);
  ASSERT_TRUE(child) << child.error().text();
  auto status = platform::reap_child(*child);
  ASSERT_TRUE(status) << status.error().text();
  EXPECT_EQ(status->exit_code, 0);
}

}  // namespace
}  // namespace qelvo::launch
