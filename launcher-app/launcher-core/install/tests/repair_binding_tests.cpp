// The repair source's identity: a decode given the identity of the bytes that were written compares
// the file with it (its length before anything is decoded, its SHA-256 at the end); the compression's
// own check of its stage and the create step's check of the published file are such decodes against
// what the compression wrote.
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "launcher-core/install/rehash_test_hooks.hpp"
#include "launcher-core/install/repair_codec.hpp"
#include "launcher-core/install/repair_steps.hpp"
#include "platform/base/sha256_test_hooks.hpp"
#include "platform/tests/file_snapshot.hpp"
#include "repair_fixture.hpp"
#include "support.hpp"

namespace qelvo::install {
namespace {

using namespace testing;
using qelvo::testing::names_in;

// The offset of the window descriptor in our frames: magic (4 bytes), frame header descriptor.
constexpr off_t kWindowDescriptor = 5;

TEST_F(RepairSourceTest, ADecodeComparesTheFileWithTheExpectedRepairSource) {
  const std::string good = ours();
  const files::FileIdentity written = identity_of(read_file(good));
  std::string reserved = read_file(good);
  reserved[4] = static_cast<char>(reserved[4] | 0x08);  // a header the frame rules refuse
  write_file(dir / "reserved", reserved);
  const std::string n = std::to_string(written.size);
  const std::string longer = std::to_string(written.size + 1);
  const struct {
    const char* name;
    std::string path;
    std::optional<files::FileIdentity> expected;
    std::string text;  // "ok": the decode gives the file's own identity
    bool decoded;      // whether the decode began (reported its first progress)
  } cases[] = {
      {"none expected", good, std::nullopt, "ok", true},
      {"the written identity", good, written, "ok", true},
      {"a longer one", good, files::FileIdentity{written.size + 1, written.sha256},
       "launcher repair source repair source size mismatch: expected " + longer + ", got " + n,
       false},
      {"a longer one, before the frame rules", dir / "reserved",
       files::FileIdentity{written.size + 1, written.sha256},
       "launcher repair source repair source size mismatch: expected " + longer + ", got " + n,
       false},
      {"another digest", good, files::FileIdentity{written.size, std::string(64, '0')},
       "launcher repair source repair source identity does not match", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool reported = false;
    ProgressSink seen = [&](std::string_view, std::string_view, std::uint64_t, std::uint64_t) {
      reported = true;
    };
    auto r = decode_repair_source(open_read(c.path), base_id,
                                  RepairSourcePhase::BindingRepairSource, seen, c.expected);
    EXPECT_EQ(r ? std::string("ok") : r.error().text(), c.text);
    if (r) EXPECT_EQ(r.value(), written);
    EXPECT_EQ(reported, c.decoded);
  }
}

TEST_F(RepairSourceTest, CompressionGivesTheIdentityOfTheBytesItWrote) {
  const std::string path = dir / "written.zst";
  platform::UniqueFd stage(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  ASSERT_TRUE(stage.valid());
  auto written = compress_repair_source(open_read(dir / "base"), stage.get(), base_id, {}, 2);
  ASSERT_TRUE(written) << written.error().text();
  EXPECT_EQ(written.value(), identity_of(read_file(path)));
}

#ifdef QELVO_TEST_HOOKS
// A change made to a repair source between its write and a check of it, with the text of the
// size or identity refusal that must follow (empty: unchanged, the check passes).
struct ChangeAfterWrite {
  const char* name;
  void (*change)(const std::string& path);
  std::string text;
};

// The changes of the checks of `made` (the file the compression writes for the base): none, a
// byte added (refused by its length before anything is decoded), and a wider window descriptor,
// which leaves the file the same length and a valid frame of the same content and is caught only
// by the SHA-256 of the bytes.
std::vector<ChangeAfterWrite> changes_after_write(const std::string& made) {
  const std::string n = std::to_string(made.size());
  const std::string grown = std::to_string(made.size() + 1);
  return {
      {"unchanged", [](const std::string&) {}, ""},
      {"one byte added", [](const std::string& path) { change_file(path, Change::Append); },
       "launcher repair source repair source size mismatch: expected " + n + ", got " + grown},
      {"a wider window", [](const std::string& path) { flip_bits(path, kWindowDescriptor, 0x01); },
       "launcher repair source repair source identity does not match"},
  };
}

// The published repair source is changed between its publication and its check. A byte added is
// refused by its length before it is decoded; a wider window descriptor leaves the file the same
// length and a valid frame of the same content (it passes a decode that expects nothing) and is
// caught by the SHA-256 of the bytes. Either way the published file stays where it is, named in the
// error, and no stage is left beside it.
TEST_F(RepairSourceTest, ThePublishedRepairSourceMustBeTheBytesTheCompressionWrote) {
  const std::string made = read_file(ours());
  ASSERT_EQ(static_cast<unsigned char>(made[4]) & 0x20, 0);  // not single-segment: a window byte
  ASSERT_EQ(static_cast<unsigned char>(made[kWindowDescriptor]), 0x48u);  // 2^19, no mantissa
  for (const ChangeAfterWrite& c : changes_after_write(made)) {
    SCOPED_TRACE(c.name);
    const std::string folder = dir / (std::string("r-") + c.name);
    const std::string repair = folder + "/game-pak-pristine.zst";
    int published = 0;
    rehash_test_hooks::set_before_rehash([&](std::string_view part) {
      if (part != "published repair output") return;
      ++published;
      c.change(repair);
    });
    auto created = create_repair_source_file(artifact, open_read(dir / "base"), repair, 0, {}, 2);
    rehash_test_hooks::set_before_rehash({});
    EXPECT_EQ(published, 1);
    EXPECT_EQ(names_in(folder),
              (std::set<std::string>{"game-pak-pristine.zst",
                                     ".game-pak-pristine.zst.qelvo-repair.lock"}));
    if (c.text.empty()) {
      ASSERT_TRUE(created) << created.error().text();
      EXPECT_EQ(created->source, identity_of(made));
      continue;
    }
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().kind(), RepairSourceError::Kind::CommittedButUnverified);
    EXPECT_EQ(created.error().text(), "launcher repair source committed output " + repair +
                                          " but retained-handle verification failed: " + c.text);
  }
  // The file with the wider window is the base's repair source to a decode that expects nothing.
  EXPECT_EQ(decode(dir / "r-a wider window/game-pak-pristine.zst", base_id), "ok");
}

// The stage is changed after the compression wrote and flushed it and before its own decode reads
// it back. The same changes as above are refused there, before anything is published: the stage
// must read back as exactly the bytes written, and the identity the step binds is theirs, which is
// the published file's.
TEST_F(RepairSourceTest, TheStageMustReadBackAsTheBytesTheCompressionWrote) {
  const std::string made = read_file(ours());
  for (const ChangeAfterWrite& c : changes_after_write(made)) {
    SCOPED_TRACE(c.name);
    const std::string folder = dir / (std::string("w-") + c.name);
    const std::string repair = folder + "/game-pak-pristine.zst";
    const std::string stage = folder + "/.game-pak-pristine.zst.qelvo-repair-stage";
    int written = 0;
    rehash_test_hooks::set_before_rehash([&](std::string_view part) {
      if (part != "written repair source stage") return;
      ++written;
      c.change(stage);
    });
    auto created = create_repair_source_file(artifact, open_read(dir / "base"), repair, 0, {}, 2);
    rehash_test_hooks::set_before_rehash({});
    EXPECT_EQ(written, 1);
    if (c.text.empty()) {
      ASSERT_TRUE(created) << created.error().text();
      EXPECT_EQ(created->source, identity_of(made));
      EXPECT_EQ(created->source, identity_of(read_file(repair)));
      continue;
    }
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().text(), c.text);
    EXPECT_EQ(names_in(folder), std::set<std::string>{".game-pak-pristine.zst.qelvo-repair.lock"});
  }
}

// The written bytes' digest is the second digest the compression finishes (the base's is the
// first): when the crypto library fails it, there is nothing to compare the stage with, and the
// step ends with the I/O failure before its decode begins.
TEST_F(RepairSourceTest, AFailedDigestOfTheWrittenBytesEndsTheCompressionBeforeItsDecode) {
  std::vector<std::string> ops;
  ProgressSink log = [&](std::string_view op, std::string_view, std::uint64_t, std::uint64_t) {
    if (ops.empty() || ops.back() != op) ops.emplace_back(op);
  };
  const std::string path = dir / "written.zst";
  platform::UniqueFd stage(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  ASSERT_TRUE(stage.valid());
  sha256::test_hooks::set_digest_refusal(
      sha256::test_hooks::DigestRefusal{sha256::test_hooks::DigestCall::Finish, 1});
  auto written = compress_repair_source(open_read(dir / "base"), stage.get(), base_id, log, 2);
  sha256::test_hooks::set_digest_refusal(std::nullopt);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().text(),
            "launcher repair source I/O failed: SHA-256 digest failed in the crypto library");
  EXPECT_EQ(ops, std::vector<std::string>{"repair-source-compressing"});
}
#endif

}  // namespace
}  // namespace qelvo::install
