// The update pin: growth only, the same release accepted again without a write, rollback,
// conflicting bytes, another trust key, and every malformed pin file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "launcher-core/selfupdate/pin.hpp"
#include "support.hpp"

namespace qelvo::selfupdate {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

const std::string kKey(64, 'k');

LauncherUpdateRelease release(std::uint64_t sequence, char digest = '1') {
  return LauncherUpdateRelease{
      4096,     std::string(kWindowsArchiveName), std::string(64, 'a'), sequence,
      "0.3.21", std::string(64, digest)};
}

std::string pin_text(std::uint64_t sequence, char digest = '1', const std::string& key = kKey) {
  return "{\"channel\":\"production\",\"highestSequence\":" + std::to_string(sequence) +
         ",\"keySha256\":\"" + key + "\",\"manifestSha256\":\"" + std::string(64, digest) +
         "\",\"product\":\"qelvo-launcher\",\"schemaVersion\":1}\n";
}

TEST(UpdatePin, FirstReleaseCreatesThePinAndItsFolder) {
  TempDir dir;
  const std::string pin = dir / "data/launcher-update-v1-pin.json";
  ASSERT_TRUE(check_launcher_update_pin(pin, release(5), kKey).ok());
  EXPECT_EQ(read_file(pin), pin_text(5));
}

TEST(UpdatePin, SameReleaseAgainIsAcceptedWithoutWriting) {
  TempDir dir;
  const std::string pin = dir / "pin.json";
  write_file(pin, pin_text(5));
  struct stat before {};
  ::stat(pin.c_str(), &before);
  ASSERT_TRUE(check_launcher_update_pin(pin, release(5), kKey).ok());
  struct stat after {};
  ::stat(pin.c_str(), &after);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(read_file(pin), pin_text(5));
}

TEST(UpdatePin, HigherSequenceRaisesThePin) {
  TempDir dir;
  const std::string pin = dir / "pin.json";
  write_file(pin, pin_text(5));
  ASSERT_TRUE(check_launcher_update_pin(pin, release(9, '2'), kKey).ok());
  EXPECT_EQ(read_file(pin), pin_text(9, '2'));
}

TEST(UpdatePin, RefusalsLeaveThePinAsItWas) {
  struct Case {
    std::string file;
    LauncherUpdateRelease offered;
    std::string text;
  };
  const std::string wrong_key(64, 'z');
  const std::string canonical = pin_text(5);
  std::string reordered = canonical;
  reordered.replace(reordered.find("\"channel\":\"production\","), 23, "");
  reordered.insert(reordered.size() - 2, ",\"channel\":\"production\"");
  std::string blank = canonical;
  blank.replace(blank.find("\"channel\":"), 10, "\"channel\": ");
  std::string crlf = canonical;
  crlf.insert(crlf.size() - 1, "\r");
  std::string extra = canonical;
  extra.insert(extra.size() - 2, ",\"zz\":1");
  const Case cases[] = {
      {canonical, release(4), "launcher update rollback rejected: accepted 5, offered 4"},
      {canonical, release(5, '2'), "launcher update sequence 5 has conflicting signed bytes"},
      {pin_text(5, '1', wrong_key), release(6),
       "the launcher update trust key does not match the saved state"},
      {reordered, release(6), "the launcher update pin state is invalid"},
      {blank, release(6), "the launcher update pin state is invalid"},
      {crlf, release(6), "the launcher update pin state is invalid"},
      {canonical.substr(0, canonical.size() - 1), release(6),
       "the launcher update pin state is invalid"},
      {pin_text(0), release(6), "the launcher update pin state is invalid"},
      {extra, release(6), "unknown field `zz`"},
      {"", release(6), "launcher update state access failed: launcher content file "},
      {std::string(4097, ' '), release(6),
       "launcher update state access failed: launcher content file "},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const std::string pin = dir / "pin.json";
    write_file(pin, c.file);
    auto checked = check_launcher_update_pin(pin, c.offered, kKey);
    ASSERT_FALSE(checked.ok()) << c.file;
    EXPECT_EQ(checked.error().text().rfind(c.text, 0), 0u) << checked.error().text();
    EXPECT_EQ(read_file(pin), c.file);
  }
}

TEST(UpdatePin, SizeOutsideTheLimitNamesItsSize) {
  TempDir dir;
  const std::string pin = dir / "pin.json";
  write_file(pin, std::string(4097, ' '));
  auto checked = check_launcher_update_pin(pin, release(6), kKey);
  ASSERT_FALSE(checked.ok());
  EXPECT_EQ(checked.error().text(), "launcher update state access failed: launcher content file " +
                                        pin + " has size 4097, outside 1..=4096");
}

TEST(UpdatePin, RedirectedPinIsRefused) {
  TempDir dir;
  write_file(dir / "elsewhere.json", pin_text(5));
  ASSERT_EQ(::symlink((dir / "elsewhere.json").c_str(), (dir / "pin.json").c_str()), 0);
  auto checked = check_launcher_update_pin(dir / "pin.json", release(6), kKey);
  ASSERT_FALSE(checked.ok());
  EXPECT_EQ(checked.error().kind(), LauncherUpdateErrorKind::StateAccess);
  EXPECT_EQ(read_file(dir / "elsewhere.json"), pin_text(5));
}

}  // namespace
}  // namespace qelvo::selfupdate
