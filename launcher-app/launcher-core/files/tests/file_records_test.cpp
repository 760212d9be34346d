/*
 * Pins the JSON form and the error texts of file identities, change stamps, target ids and client
 * platforms, then checks stamps and digests against real files. The format tests feed literal text
 * through parsed() to a reader, or compare a writer's compact output character by character, so
 * member order counts when writing. The disk tests open a file in a temporary folder, change it by
 * name or through a second descriptor, and look again through the first one.
 */
#include "launcher-core/files/file_records.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "launcher-core/files/digest_text.hpp"
#include "launcher-core/files/safe_paths.hpp"
#include "platform/tests/os_test_support.hpp"

namespace qelvo::files {
namespace {

using qelvo::testing::TempDir;
using qelvo::testing::write_file;

// The SHA-256 of the three bytes "abc", as the DigestText tests confirm; this is why size 3 goes
// with it throughout.
const std::string kDigest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

json::Value parsed(std::string_view text) {
  auto v = json::parse(text);
  // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
  // function that returns one. After bad text the caller goes on with a default value.
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? std::move(v).value() : json::Value();
}

TEST(FileIdentity, WritesSizeThenDigest) {
  json::Value o = json::Value::object();
  write_file_identity_field(o, "identity", FileIdentity{3, kDigest});
  // Compares the whole text, so a changed member order, an added space or a new member fails here.
  EXPECT_EQ(json::write_compact(o), "{\"identity\":{\"size\":3,\"sha256\":\"" + kDigest + "\"}}");
}

TEST(FileIdentity, ReadsEitherMemberOrderTheArrayFormAndSizeZero) {
  const FileIdentity want{3, kDigest};
  for (const std::string& text :
       {"{\"size\":3,\"sha256\":\"" + kDigest + "\"}",
        "{\"sha256\":\"" + kDigest + "\",\"size\":3}", "[3,\"" + kDigest + "\"]"}) {
    auto r = read_file_identity(parsed(text));
    ASSERT_TRUE(r.ok()) << text << ": " << r.error().text();
    EXPECT_EQ(*r, want);
  }
  // An empty file has a valid identity, although read_bounded_file refuses to read one.
  auto zero = read_file_identity(parsed("{\"size\":0,\"sha256\":\"" + kDigest + "\"}"));
  ASSERT_TRUE(zero.ok());
  EXPECT_EQ(zero->size, 0u);
}

TEST(FileIdentity, RefusesBadDigestsWithTheContentText) {
  // The first digit "b" becomes "B": the same number in hex, yet refused, so a digest has a single
  // spelling and can be compared as text.
  std::string upper = kDigest;
  upper[0] = 'B';
  std::string with_g = kDigest;
  with_g[5] = 'g';
  // In order: 63 digits, 65 digits, an upper-case digit, and a character that is not hex at the
  // right length.
  for (const std::string& digest : {kDigest.substr(1), kDigest + "0", upper, with_g}) {
    auto r = read_file_identity(parsed("{\"size\":3,\"sha256\":\"" + digest + "\"}"));
    ASSERT_FALSE(r.ok()) << digest;
    EXPECT_EQ(r.error().message, "launcher content v2 SHA-256 is invalid");
  }
}

TEST(FileIdentity, RefusesExtraMissingAndRepeatedMembers) {
  const std::string d = "\"" + kDigest + "\"";
  struct Case {
    std::string text;
    std::string message_start;
  };
  // The repeated `size` carries the same value both times, so it is the repetition that is
  // refused, not a conflict. The one-element array shows that the array form needs both elements.
  const Case cases[] = {
      {"{\"size\":3,\"sha256\":" + d + ",\"extra\":1}", "unknown field `extra`"},
      {"{\"size\":3}", "missing field `sha256`"},
      {"{\"size\":3,\"size\":3,\"sha256\":" + d + "}", "duplicate field `size`"},
      {"{\"size\":-1,\"sha256\":" + d + "}", "invalid value: integer `-1`"},
      {"[3]", "invalid length 1, expected struct FileIdentity with 2 elements"},
      {"\"x\"", "invalid type: string \"x\", expected struct FileIdentity"},
  };
  for (const Case& c : cases) {
    auto r = read_file_identity(parsed(c.text));
    ASSERT_FALSE(r.ok()) << c.text;
    // rfind with position 0 can match only at the start, so 0 means "begins with" and anything
    // else gives npos. The rest of the message is left open.
    EXPECT_EQ(r.error().message.rfind(c.message_start, 0), 0u)
        << c.text << " -> " << r.error().message;
  }
}

TEST(FileChangeStamp, WritesAndReadsBothVariants) {
  // The values differ from field to field, so two swapped fields cannot go unnoticed.
  const FileChangeStamp unix_stamp = UnixChangeStamp{1, 2, 3, 4, 5, 6, 7, 8};
  // The negative creation time checks that the sign survives writing and reading.
  const FileChangeStamp windows_stamp = WindowsChangeStamp{9, 10, 11, -12, 13, 14, 1};
  json::Value o = json::Value::object();
  write_stamp_field(o, unix_stamp);
  EXPECT_EQ(json::write_compact(o),
            "{\"stamp\":{\"platform\":\"unix\",\"device\":1,\"inode\":2,\"size\":3,"
            "\"modified_seconds\":4,\"modified_nanoseconds\":5,\"changed_seconds\":6,"
            "\"changed_nanoseconds\":7,\"link_count\":8}}");
  const std::string windows_text = json::write_compact(file_change_stamp_json(windows_stamp));
  EXPECT_EQ(windows_text,
            "{\"platform\":\"windows\",\"volume\":9,\"file\":10,\"size\":11,\"created\":-12,"
            "\"modified\":13,\"changed\":14,\"link_count\":1}");
  // Goes through text and back, so the platform tag has to select the right variant again.
  for (const FileChangeStamp& s : {unix_stamp, windows_stamp}) {
    auto back = read_file_change_stamp(parsed(json::write_compact(file_change_stamp_json(s))));
    ASSERT_TRUE(back.ok()) << back.error().text();
    EXPECT_EQ(*back, s);
  }
  // Stamps of different platforms are unequal even when their fields are all at their defaults.
  EXPECT_NE(FileChangeStamp(UnixChangeStamp{}), FileChangeStamp(WindowsChangeStamp{}));
  EXPECT_EQ(stamp_size(windows_stamp), 11u);
}

TEST(FileChangeStamp, RefusesMissingUnknownAndMisplacedFields) {
  struct Case {
    std::string text;
    std::string message_start;
  };
  // The `inode` case is otherwise a complete windows stamp: a field that belongs to the other
  // variant is refused, not ignored. The one with just `device` shows that the missing tag is what
  // gets reported.
  const Case cases[] = {
      {"{\"platform\":\"unix\",\"device\":1,\"inode\":2,\"size\":3,\"modified_seconds\":4,"
       "\"modified_nanoseconds\":5,\"changed_seconds\":6,\"changed_nanoseconds\":7}",
       "missing field `link_count`"},
      {"{\"platform\":\"windows\",\"volume\":9,\"file\":10,\"size\":11,\"created\":-12,"
       "\"modified\":13,\"changed\":14}",
       "missing field `link_count`"},
      {"{\"platform\":\"windows\",\"volume\":9,\"file\":10,\"size\":11,\"created\":-12,"
       "\"modified\":13,\"changed\":14,\"link_count\":1,\"inode\":2}",
       "unknown field `inode`"},
      {"{\"platform\":\"linux\"}", "unknown variant `linux`, expected `unix` or `windows`"},
      {"{\"device\":1}", "missing field `platform`"},
      {"[]", "invalid type: sequence, expected internally tagged enum FileChangeStamp"},
  };
  for (const Case& c : cases) {
    auto r = read_file_change_stamp(parsed(c.text));
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().message.rfind(c.message_start, 0), 0u)
        << c.text << " -> " << r.error().message;
  }
}

TEST(FileChangeStamp, FollowsWritesAndReplacements) {
  TempDir dir;
  write_file(dir / "f", "abc");
  auto file = open_regular_file(dir / "f");
  ASSERT_TRUE(file.ok());
  // Two readings with no write in between have to agree; otherwise an untouched file would look
  // changed.
  auto a = file_change_stamp_of(file->fd.get());
  auto b = file_change_stamp_of(file->fd.get());
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(stamp_size(*a), 3u);

  // The descriptor from open_regular_file is read-only, so the append needs its own. Both refer to
  // the same file object.
  int writer = ::open((dir / "f").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  ASSERT_EQ(::write(writer, "d", 1), 1);
  ::close(writer);
  auto c = file_change_stamp_of(file->fd.get());
  ASSERT_TRUE(c.ok());
  // The size goes from 3 to 4, so the stamps differ even if both times fall within one clock tick.
  EXPECT_NE(*a, *c);

  // Four bytes, as many as "f" now holds, so the size cannot tell the replacement from the old
  // file.
  write_file(dir / "g", "abcd");
  ASSERT_EQ(::rename((dir / "g").c_str(), (dir / "f").c_str()), 0);
  auto reopened = open_regular_file(dir / "f");
  ASSERT_TRUE(reopened.ok());
  auto d = file_change_stamp_of(reopened->fd.get());
  ASSERT_TRUE(d.ok());
  // Both files existed side by side before the rename, and `file` still holds the old one open, so
  // its inode number cannot have been reused.
  EXPECT_NE(std::get<UnixChangeStamp>(*d).inode, std::get<UnixChangeStamp>(*c).inode);
}

TEST(TargetIdAndPlatform, ReadExactValuesOnly) {
  EXPECT_EQ(*read_target_id(parsed("\"game-pak\"")), TargetId::GamePak);
  // The plain string and an object with that name as its single key and a null value are two
  // spellings of one id.
  EXPECT_EQ(*read_target_id(parsed("{\"cry-system\":null}")), TargetId::CrySystem);
  auto upper = read_target_id(parsed("\"GAME-PAK\""));
  ASSERT_FALSE(upper.ok());
  EXPECT_EQ(upper.error().message,
            "unknown variant `GAME-PAK`, expected one of `client-compact`, `cry-render-d3d10`, "
            "`cry-system`, `game-pak`");
  EXPECT_EQ(*read_client_platform(parsed("\"linux-proton\"")), ClientPlatform::LinuxProton);
  EXPECT_FALSE(read_client_platform(parsed("\"Windows\"")).ok());
  // The name differs from the JSON spelling read above, so the two must not be used for each
  // other.
  EXPECT_EQ(client_platform_name(ClientPlatform::LinuxProton), "LinuxProton");
  EXPECT_EQ(target_relative_path(TargetId::ClientCompact), "game/db/compact.sqlite3");

  json::Value o = json::Value::object();
  write_target_id_field(o, TargetId::CryRenderD3d10);
  EXPECT_EQ(json::write_compact(o), "{\"targetId\":\"cry-render-d3d10\"}");
}

TEST(DigestText, HexIsLowerCase) {
  EXPECT_EQ(sha256_hex("abc").value(), kDigest);
}

TEST(DigestText, IdentityOfAnOpenFile) {
  TempDir dir;
  write_file(dir / "f", "abc");
  auto file = open_regular_file(dir / "f");
  ASSERT_TRUE(file.ok());
  std::uint64_t seen = 0;
  // The callback overwrites `seen`, so the check below is on the last value reported, the full 3
  // bytes.
  auto id = identity_of_open_file(*file, dir / "f", [&](std::uint64_t n) { seen = n; });
  ASSERT_TRUE(id.ok()) << id.error().text();
  // The outer parentheses are needed: the preprocessor would split the macro's arguments at the
  // comma inside the braces.
  EXPECT_EQ(*id, (FileIdentity{3, kDigest}));
  EXPECT_EQ(seen, 3u);

  write_file(dir / "f", "abcdef");  // same file object, grown after it was opened
  // The OpenFile still records size 3 while the object now holds 6 bytes. Hashing just the
  // recorded length would give the digest of "abc" again and hide the growth, so an error is
  // expected instead.
  auto grown = identity_of_open_file(*file, dir / "f");
  ASSERT_FALSE(grown.ok());
  EXPECT_EQ(grown.error().kind, ContentFileError::Kind::ChangedWhileRead);
}

}  // namespace
}  // namespace qelvo::files
