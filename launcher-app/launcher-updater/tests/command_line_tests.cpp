/*
 * Pins how two parsers turn flag and value pairs into one options record, and the exact refusal
 * texts. Both builders return a complete, accepted argument list; each test then swaps, overwrites
 * or erases items by index, so only that one change can explain the result. The update parser
 * needs six pairs, while the recovery parser needs four and refuses the archive and digest flags.
 * Because edits are by index, the order of items in the builders matters to the tests below.
 */
#include <gtest/gtest.h>

#include "launcher-updater/program/command_line.hpp"

namespace qelvo::updater {
namespace {

using Args = std::vector<std::string>;

// Flags sit at even indices and their values right after them: 1 is the archive path, 3 the
// digest, 11 the process ID. Adding or moving a pair here means changing the indices in the tests.
Args full_update_args() {
  return {"--archive",     "/w/a.zip",
          "--sha256",      std::string(64, 'a'),
          "--install-dir", "/i",
          "--launcher",    "/i/qelvo-launcher.exe",
          "--error-file",  "/w/last-error.txt",
          "--parent-pid",  "42"};
}

TEST(UpdaterArgs, ParsesAllPairsInAnyOrder) {
  Args args = full_update_args();
  // Both halves of the pair move together, so the process ID pair comes first and the archive pair
  // last.
  std::swap(args[0], args[10]);
  std::swap(args[1], args[11]);
  auto parsed = parse_updater_args(args);
  // The assertion stops the test before parsed is dereferenced. The streamed error text is
  // evaluated only when the assertion fails, so error() isn't called on a successful result.
  ASSERT_TRUE(parsed.ok()) << parsed.error().text();
  EXPECT_EQ(parsed->archive, "/w/a.zip");
  EXPECT_EQ(parsed->install_dir, "/i");
  EXPECT_EQ(parsed->launcher, "/i/qelvo-launcher.exe");
  EXPECT_EQ(parsed->error_file, "/w/last-error.txt");
  EXPECT_EQ(parsed->parent_pid, 42u);
}

TEST(UpdaterArgs, ALaterValueReplacesAnEarlierOne) {
  Args args = full_update_args();
  args.insert(args.end(), {"--archive", "/w/second.zip"});
  auto parsed = parse_updater_args(args);
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed->archive, "/w/second.zip");
}

TEST(UpdaterArgs, RefusalsNameTheirArgument) {
  struct Case {
    Args args;
    std::string text;
  };
  Args flag_value_is_a_flag = full_update_args();
  flag_value_is_a_flag[1] = "--sha256";  // "--archive --sha256 <hex>": the hex is then unknown
  flag_value_is_a_flag[2] = std::string(64, 'a');
  flag_value_is_a_flag.erase(flag_value_is_a_flag.begin() + 3);
  Args no_launcher = full_update_args();
  // Indices 6 and 7 are the launcher flag and its value; the end of the erased range is exclusive.
  no_launcher.erase(no_launcher.begin() + 6, no_launcher.begin() + 8);
  // A flag that is absent and a flag with nothing after it give the same text. Unknown names are
  // reported before absent flags: the list with --bogus also lacks five required pairs, yet the
  // text names --bogus. Matching is exact, so prefixes, other letter case and the --flag=value
  // form are unknown.
  const Case cases[] = {
      {{}, "missing value for --archive"},
      {no_launcher, "missing value for --launcher"},
      {{"--archive"}, "missing value for --archive"},
      {{"--archive", "a", "--bogus", "x"}, "unknown argument: --bogus"},
      {{"--archive=a"}, "unknown argument: --archive=a"},
      {{"--arch", "a"}, "unknown argument: --arch"},
      {{"--ARCHIVE", "a"}, "unknown argument: --ARCHIVE"},
      {{"--archive", "a", "--recover"}, "unknown argument: --recover"},
      {flag_value_is_a_flag, "unknown argument: " + std::string(64, 'a')},
  };
  for (const Case& c : cases) {
    auto parsed = parse_updater_args(c.args);
    ASSERT_FALSE(parsed.ok()) << c.text;
    EXPECT_EQ(parsed.error().text(), c.text);
  }
}

TEST(UpdaterArgs, ParentProcessIdRules) {
  // One leading plus sign and leading zeros are accepted, up to 4294967295, the largest 32-bit
  // value.
  const std::pair<std::string, std::uint32_t> accepted[] = {
      {"+42", 42}, {"007", 7}, {"1", 1}, {"4294967295", 4294967295u}};
  for (const auto& [text, value] : accepted) {
    Args args = full_update_args();
    args[11] = text;
    auto parsed = parse_updater_args(args);
    ASSERT_TRUE(parsed.ok()) << text;
    EXPECT_EQ(parsed->parent_pid, value);
  }
  // 4294967296 is one past the range, and +0 shows that zero is refused after the sign is read,
  // too. Spaces and trailing letters aren't skipped.
  for (const char* text : {"0", "-1", "+", "", "4294967296", "12a", " 1", "++1", "+0"}) {
    Args args = full_update_args();
    args[11] = text;
    auto parsed = parse_updater_args(args);
    ASSERT_FALSE(parsed.ok()) << text;
    EXPECT_EQ(parsed.error().text(), "the parent process ID must be a positive 32-bit integer");
  }
}

TEST(UpdaterArgs, TheShaValueIsNotExaminedWhileParsing) {
  Args args = full_update_args();
  args[3] = "not hex at all";
  EXPECT_TRUE(parse_updater_args(args).ok());
}

Args recover_args() {
  return {
      "--install-dir",     "/i",           "--launcher", "/i/qelvo-launcher.exe", "--error-file",
      "/w/last-error.txt", "--parent-pid", "42"};
}

TEST(RecoverArgs, TakesTheFourFlagsAndFillsThePlaceholders) {
  auto parsed = parse_recover_args(recover_args());
  ASSERT_TRUE(parsed.ok()) << parsed.error().text();
  EXPECT_EQ(parsed->archive, "unused");
  EXPECT_EQ(parsed->sha256, "unused");
  EXPECT_EQ(parsed->install_dir, "/i");
}

TEST(RecoverArgs, Refusals) {
  struct Case {
    Args args;
    std::string text;
  };
  Args with_archive = recover_args();
  with_archive.insert(with_archive.end(), {"--archive", "x"});
  // The refusal names --archive although --bogus comes first, so the two update-only flags are
  // looked for ahead of the general scan for unknown names.
  Args unknown_then_archive = {"--bogus", "1", "--archive", "x"};
  Args sha_flag = recover_args();
  sha_flag.insert(sha_flag.begin(), {"--sha256", "x"});
  Args no_error_file = recover_args();
  // Indices 4 and 5 are the error file flag and its value.
  no_error_file.erase(no_error_file.begin() + 4, no_error_file.begin() + 6);
  const Case cases[] = {
      {with_archive, "unknown argument: --archive"},
      {unknown_then_archive, "unknown argument: --archive"},
      {sha_flag, "unknown argument: --sha256"},
      {no_error_file, "missing value for --error-file"},
      {{"--bogus", "1"}, "unknown argument: --bogus"},
  };
  for (const Case& c : cases) {
    auto parsed = parse_recover_args(c.args);
    ASSERT_FALSE(parsed.ok()) << c.text;
    EXPECT_EQ(parsed.error().text(), c.text);
  }
  // As the value of another flag it is just a value.
  Args archive_as_value = recover_args();
  archive_as_value[3] = "--archive";
  EXPECT_TRUE(parse_recover_args(archive_as_value).ok());
}

}  // namespace
}  // namespace qelvo::updater
