// Sparse-v1: the header rules, every refusal of the blob reader, and the reconstruction with its
// publication.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "launcher-core/files/safe_paths.hpp"
#include "launcher-core/files/test_hooks.hpp"
#include "launcher-core/install/blob_plan.hpp"
#include "launcher-core/install/side_files.hpp"
#include "launcher-core/install/sparse_apply.hpp"
#include "launcher-core/install/sparse_reconstruct.hpp"
#include "launcher-core/install/sparse_representation.hpp"
#include "platform/base/sha256.hpp"
#include "platform/base/sha256_test_hooks.hpp"
#include "reconstruction_fixture.hpp"
#include "support.hpp"

namespace qelvo::install {
namespace {

using namespace testing;

// A base of 100 bytes with overwrites [0,3) and [10,13) and a four-byte tail: appendLength is 4,
// target.size is 104 and payloadSize is 3 + 3 + 4 = 10. The cases below are built against these
// numbers, so changing them here changes which rule a case hits.
SparseHeader valid_header() {
  return make_sparse(random_bytes(100, 1), {{0, "abc"}, {10, "xyz"}}, "tail").header;
}

// Several cases break more than one rule, and the text expected is that of the earlier rule. A
// target.size of 99 also disagrees with appendLength 4, but shrinking is reported; 8193 copies of
// {0, 1} are also unsorted, but the count is reported. Moving a check in the validator therefore
// shows up here.
TEST(SparseHeaderRules, EachRuleInItsOrder) {
  // Each change edits one field of a valid header. For the second overwrite, {3, 3} touches the
  // end of [0,3) and is refused as adjacent, {98, 3} would end at 101 in a base of 100, and
  // {UINT64_MAX, 2} has an end that does not fit in 64 bits.
  struct Case {
    std::function<void(SparseHeader&)> change;
    std::string text;
  } cases[] = {
      {[](SparseHeader& h) { h.schemaVersion = 2; },
       "launcher sparse-v1 header is invalid: unsupported schemaVersion or format"},
      {[](SparseHeader& h) { h.format = "qelvo-sparse-v2"; },
       "launcher sparse-v1 header is invalid: unsupported schemaVersion or format"},
      {[](SparseHeader& h) { h.base.size = 0; },
       "launcher sparse-v1 artifact is invalid: sparse header identity size is zero"},
      {[](SparseHeader& h) { h.target.size = 99; }, "launcher sparse-v1 header is invalid: sparse-v1 cannot shrink"},
      {[](SparseHeader& h) { h.payloadSize = 0; },
       "launcher sparse-v1 header is invalid: payload size is outside 1..=1 GiB"},
      {[](SparseHeader& h) { h.payloadSize = kSparsePayloadLimit + 1; },
       "launcher sparse-v1 header is invalid: payload size is outside 1..=1 GiB"},
      {[](SparseHeader& h) { h.appendLength = kSparsePayloadLimit + 1; },
       "launcher sparse-v1 header is invalid: append length exceeds 1 GiB"},
      {[](SparseHeader& h) { h.appendLength = 3; },
       "launcher sparse-v1 header is invalid: append length does not match target growth"},
      {[](SparseHeader& h) { h.overwrites.assign(8193, SparseOverwrite{0, 1}); },
       "launcher sparse-v1 header is invalid: overwrite count exceeds 8192"},
      {[](SparseHeader& h) { h.overwrites[1].length = 0; },
       "launcher sparse-v1 header is invalid: overwrite length must be positive"},
      {[](SparseHeader& h) { h.overwrites[1] = {UINT64_MAX, 2}; },
       "launcher sparse-v1 overwrite range overflowed u64"},
      {[](SparseHeader& h) { h.overwrites[1] = {3, 3}; },
       "launcher sparse-v1 header is invalid: overwrites are not sorted, disjoint, and nonadjacent"},
      {[](SparseHeader& h) { h.overwrites[1] = {98, 3}; },
       "launcher sparse-v1 header is invalid: overwrite extends beyond the base"},
      {[](SparseHeader& h) { h.payloadSize += 1; },
       "launcher sparse-v1 header is invalid: operations do not equal payload size"},
  };
  // The unchanged header has to pass first, otherwise a refusal below could come from the fixture
  // and not from the change.
  ASSERT_TRUE(validate_sparse_header(valid_header()));
  for (const auto& c : cases) {
    // Built anew for each case, because the change edits the header in place and must not carry
    // over.
    SparseHeader h = valid_header();
    c.change(h);
    auto r = validate_sparse_header(h);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().text(), c.text);
  }
}

// These sit just inside the limits the previous test crosses. The 39 characters compared at the
// end run through the first three digits of the base digest, which is enough to show appendLength
// before base and, inside base, sha256 as the first key.
TEST(SparseHeaderRules, EdgesThatPass) {
  // [0,10) and [11,20) are not adjacent; an overwrite may end exactly at base.size.
  SparseHeader h = make_sparse(std::string(20, 'b'), {{0, std::string(10, 'x')}, {11, std::string(9, 'y')}}, "")
                       .header;
  // The empty tail also makes target.size equal to base.size, so no growth at all is accepted
  // where one byte less is refused as shrinking.
  EXPECT_TRUE(validate_sparse_header(h));
  // No overwrites, only growth.
  EXPECT_TRUE(validate_sparse_header(make_sparse("base", {}, "grown").header));
  // The canonical form puts keys in bytewise order.
  EXPECT_EQ(serialize_sparse_header(make_sparse("ab", {{0, "z"}}, "").header).substr(0, 39),
            "{\"appendLength\":0,\"base\":{\"sha256\":\"fb8");
}

// Each variant is made by editing the text of a header that parses, so the edit is the one thing
// that can cause the refusal.
TEST(SparseHeaderRules, ParserRefusesUnknownRepeatedMissingAndUpperCaseDigests) {
  const std::string good = serialize_sparse_header(valid_header());
  ASSERT_TRUE(parse_sparse_header(good));
  std::string upper = good;
  // The searched text is 16 characters long, so `at` is the first digit of the digest.
  const auto at = upper.find("payloadSha256\":\"") + 16;
  // Only the 64 digest digits are raised; the key and the rest of the header keep their case. The
  // decimal digits are unchanged by toupper, so it is the letters a to f that get refused.
  for (std::size_t i = at; i < at + 64; ++i) upper[i] = static_cast<char>(std::toupper(upper[i]));
  auto u = parse_sparse_header(upper);
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().message, "launcher content v2 SHA-256 is invalid");
  std::string extra = good;
  // Position 1 is just after the opening brace, so the result is still well-formed JSON and the
  // unknown key is what is refused.
  extra.insert(1, "\"zzz\":1,");
  EXPECT_FALSE(parse_sparse_header(extra));
  std::string twice = good;
  // The repeated key has the same value, 4, as the one already there: repetition is refused even
  // when the two do not disagree.
  twice.insert(1, "\"appendLength\":4,");
  EXPECT_FALSE(parse_sparse_header(twice));
  std::string frac = good;
  // The 16 characters replaced are the key, the colon and the 4. The number keeps its value and
  // changes only its spelling, so an integer field has to refuse a fraction part even when it is
  // zero.
  frac.replace(frac.find("\"appendLength\":4"), 16, "\"appendLength\":4.0");
  EXPECT_FALSE(parse_sparse_header(frac));
}

// Holds one valid blob and reads it, or damaged variants of it, through files in a temporary
// folder. The signed base and target are those of the fixture's header, so a blob whose header
// names others is refused.
class SparseBlobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The second overwrite, [150000,200000), ends exactly at the end of the base. The payload is
    // 100 + 50000 + 1000 = 51100 bytes and the target 201000.
    fixture = make_sparse(random_bytes(200000, 5),
                          {{0, random_bytes(100, 6)}, {150000, random_bytes(50000, 7)}},
                          random_bytes(1000, 8));
  }
  // Reads `blob` written to disk, with the signed blob identity of `blob` unless given.
  Result<SparseRepresentation, SparseError> read(const std::string& blob,
                                                 std::optional<files::FileIdentity> signed_blob = {}) {
    // A new name for each read, so that a blob still held open by an earlier representation is not
    // written over.
    const std::string path = dir / ("blob" + std::to_string(counter++));
    write_file(path, blob);
    // The same identity serves as the signed one and as the verified one, so the two cannot
    // disagree here; SignedIdentitiesAndFileSize covers the cases where they do.
    const files::FileIdentity id = signed_blob.value_or(identity_of(blob));
    return read_sparse_representation(fixture.header.base, fixture.header.target, id,
                                      VerifiedBlob{path, id});
  }
  TempDir dir;
  SparseFixture fixture;
  int counter = 0;
};

TEST_F(SparseBlobTest, ReadsAValidBlobAndKeepsItOpen) {
  auto rep = read(fixture.blob);
  ASSERT_TRUE(rep) << rep.error().text();
  // The magic and the header length take up the 24 bytes before the header, and the payload
  // follows the header directly.
  EXPECT_EQ(rep->payloadOffset, 24 + fixture.header_bytes.size());
  EXPECT_EQ(rep->overwrites, fixture.header.overwrites);
  // The reconstruction reads the payload through this handle, so the representation has to own it
  // for as long as it is used.
  EXPECT_TRUE(rep->blob.valid());
}

// The stage's bytes are written on a thread of their own, behind the reading; a failed write still
// wins over any failure found later in the stream, as if each chunk were written before the next
// is read.
TEST_F(SparseBlobTest, AFailedStageWriteWinsOverALaterFailure) {
  // An empty `expected` means the reconstruction must succeed. The error texts are matched in part
  // only.
  struct Case {
    const char* name;
    bool stage_writable;
    std::size_t base_bytes;  // how much of the base is there
    std::string expected;    // a part of the error text
  };
  const std::size_t whole = fixture.base.size();
  // A base of 160000 bytes stops inside the second overwrite, so the shortage is met after earlier
  // chunks have gone to the writer. Error 9 is EBADF, what a write to a read-only descriptor
  // gives. The last case has both failures, and the write has to be the one reported.
  const std::vector<Case> cases{
      {"complete", true, whole, ""},
      {"short base", true, 160000, "base ended early"},
      {"unwritable stage", false, whole, "(os error 9)"},
      {"unwritable stage and short base", false, 160000, "(os error 9)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto rep = read(fixture.blob);
    ASSERT_TRUE(rep) << rep.error().text();
    // The stage builder is called here without the apply around it, and reading the representation
    // has already gone through the blob to its end, so the test puts the file position back at the
    // first payload byte.
    ASSERT_EQ(::lseek(rep->blob.get(), static_cast<off_t>(rep->payloadOffset), SEEK_SET),
              static_cast<off_t>(rep->payloadOffset));
    write_file(dir / "base", fixture.base.substr(0, c.base_bytes));
    write_file(dir / "stage", "");
    platform::UniqueFd base(::open((dir / "base").c_str(), O_RDONLY | O_CLOEXEC));
    // Opening read-only succeeds, so the failure comes from the first write to the stage and not
    // from the open.
    platform::UniqueFd stage(
        ::open((dir / "stage").c_str(), (c.stage_writable ? O_RDWR : O_RDONLY) | O_CLOEXEC));
    auto built = reconstruct_sparse_stage(rep.value(), base.get(), stage.get(), {});
    if (c.expected.empty()) {
      ASSERT_TRUE(built) << built.error().text();
      EXPECT_EQ(read_file(dir / "stage"), fixture.target);
      continue;
    }
    ASSERT_FALSE(built);
    EXPECT_NE(built.error().text().find(c.expected), std::string::npos) << built.error().text();
    // With a writable stage the short base must appear as the stream's own error, with no system
    // error mixed in from the writing thread.
    if (c.stage_writable) {
      EXPECT_EQ(built.error().text().find("os error"), std::string::npos) << built.error().text();
    }
  }
}

// Each blob has one defect, and the reader has to name that one. The cut blobs end after 10, 20
// and 30 bytes, which fall in the magic, in the length and in the header that starts at 24.
TEST_F(SparseBlobTest, EveryRefusalOfTheReader) {
  const std::string& b = fixture.blob;
  const std::string h = fixture.header_bytes;
  const std::string p = fixture.payload;
  std::string bad_magic = b;
  // Changes the last byte of the magic, so a comparison that stopped short of it would let this
  // blob through.
  bad_magic[15] = '1';
  std::string spaced = h;
  // A blank after the brace leaves the JSON valid and its values the same. The reader refuses it
  // because the bytes must equal the canonical form, not just parse to the same header.
  spaced.insert(1, " ");
  std::string reordered_header = serialize_sparse_header(fixture.header);
  // The text dropped is 20 characters long, the comma included. The next line puts the field back
  // before the closing brace, so the header has the same fields and values in another order.
  reordered_header.replace(1, 20, "");  // drop "appendLength":1000,
  reordered_header.insert(reordered_header.size() - 1, ",\"appendLength\":1000");
  SparseHeader other_base = fixture.header;
  // A well-formed digest, so the header parses and is refused only when compared with the signed
  // base.
  other_base.base.sha256 = std::string(64, 'a');
  std::string payload_flip = p;
  // One flipped bit keeps the payload's length, so the length and trailing-data checks pass and
  // only the digest can tell.
  payload_flip[5] ^= 1;
  SparseHeader wrong_digest = fixture.header;
  // The opposite of the flipped payload: the payload is intact and the header names a digest of
  // other content. Both give the same error.
  wrong_digest.payloadSha256 = sha256::hex_of("x").value();
  struct Case {
    std::string name;
    std::string blob;
    std::string text;
  } cases[] = {
      {"magic", bad_magic, "launcher sparse-v1 representation has invalid magic"},
      {"length 0", sparse_blob("", p), "launcher sparse-v1 header is invalid: header length is outside 1..=1 MiB"},
      {"length too big", sparse_blob(std::string(1048577, ' '), ""),
       "launcher sparse-v1 header is invalid: header length is outside 1..=1 MiB"},
      {"short header", b.substr(0, 30), "launcher sparse-v1 header ended early"},
      {"short length", b.substr(0, 20), "launcher sparse-v1 header length ended early"},
      {"short magic", b.substr(0, 10), "launcher sparse-v1 magic ended early"},
      {"blank", sparse_blob(spaced, p), "launcher sparse-v1 header is not canonical sorted ASCII JSON"},
      {"order", sparse_blob(reordered_header, p),
       "launcher sparse-v1 header is not canonical sorted ASCII JSON"},
      {"base header", sparse_blob(serialize_sparse_header(other_base), p),
       "launcher sparse-v1 base header identity does not match"},
      {"short payload", b.substr(0, b.size() - 1), "launcher sparse-v1 payload ended early"},
      {"trailing", b + "x", "launcher sparse-v1 representation has trailing data"},
      {"payload digest", sparse_blob(h, payload_flip), "launcher sparse-v1 payload identity does not match"},
      {"header digest", sparse_blob(serialize_sparse_header(wrong_digest), p),
       "launcher sparse-v1 payload identity does not match"},
  };
  for (const auto& c : cases) {
    // read() takes the identity of the damaged blob itself, so the whole-file size and digest
    // agree and the refusal has to come from the content.
    auto rep = read(c.blob);
    ASSERT_FALSE(rep) << c.name;
    EXPECT_EQ(rep.error().text(), c.text) << c.name;
  }
  auto json = read(sparse_blob("{\"a\":1}", p));
  ASSERT_FALSE(json);
  EXPECT_EQ(json.error().kind(), SparseError::Kind::Json);
  // Only the start of the text is compared, as rfind with position 0 can match nowhere else; what
  // follows the field name is left open.
  EXPECT_EQ(json.error().text().rfind("launcher sparse-v1 JSON is invalid: unknown field `a`", 0), 0u)
      << json.error().text();
}

// One argument at a time departs from a set that is valid, while the file on disk stays the same.
// This shows which identity each check compares.
TEST_F(SparseBlobTest, SignedIdentitiesAndFileSize) {
  const files::FileIdentity id = identity_of(fixture.blob);
  const std::string path = dir / "blob";
  write_file(path, fixture.blob);
  const auto& base = fixture.header.base;
  const auto& target = fixture.header.target;
  // The order is signed blob, verified blob, signed base, signed target, path, which differs from
  // the order of the reader's own parameters.
  const auto text = [&](files::FileIdentity sb, files::FileIdentity vb, files::FileIdentity sbase,
                        files::FileIdentity starget, std::string p) {
    auto r = read_sparse_representation(sbase, starget, sb, VerifiedBlob{std::move(p), vb});
    return r ? std::string("ok") : r.error().text();
  };
  EXPECT_EQ(text(id, id, {0, base.sha256}, target, path),
            "launcher sparse-v1 artifact is invalid: signed base size is zero");
  EXPECT_EQ(text(id, id, base, {0, target.sha256}, path),
            "launcher sparse-v1 artifact is invalid: signed final size is zero");
  EXPECT_EQ(text({0, id.sha256}, id, base, target, path),
            "launcher sparse-v1 artifact is invalid: signed blob size is zero");
  EXPECT_EQ(text({kSparseBlobLimit + 1, id.sha256}, id, base, target, path),
            "launcher sparse-v1 artifact is invalid: sparse representation exceeds its signed size limit");
  EXPECT_EQ(text(id, {id.size, std::string(64, '0')}, base, target, path),
            "launcher sparse-v1 verified blob binding identity does not match");
  // Signed and verified identity agree with each other here, so the binding check passes and the
  // length of the file on disk is what disagrees.
  const files::FileIdentity longer{id.size + 1, id.sha256};
  EXPECT_EQ(text(longer, longer, base, target, path),
            "launcher sparse-v1 representation size mismatch: expected " + std::to_string(id.size + 1) +
                ", got " + std::to_string(id.size));
  // The size is right and both identities agree, so only hashing the file can find the difference.
  const files::FileIdentity wrong{id.size, sha256::hex_of("other").value()};
  EXPECT_EQ(text(wrong, wrong, base, target, path), "launcher sparse-v1 representation identity does not match");
  EXPECT_EQ(text(id, id, base, {target.size, base.sha256}, path),
            "launcher sparse-v1 target header identity does not match");
  // The link leads to the good blob. It is refused for being a link, whatever it names.
  ASSERT_EQ(::symlink(path.c_str(), (dir / "link").c_str()), 0);
  EXPECT_EQ(text(id, id, base, target, dir / "link"),
            "launcher sparse-v1 storage path is invalid: launcher content path is redirected or unsafe: " +
                (dir / "link"));
  // A header-length of exactly 1 MiB is read (and refused later, for its content).
  std::string max_header(1048576, ' ');
  // 1048576 blanks pass the length limit, where one more is refused in the test above, and then
  // fail as JSON.
  auto r = read(sparse_blob(max_header, ""));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), SparseError::Kind::Json);
}

// Published at game_pak itself, and at its managed stage as target preparation publishes it: the
// client folder then holds the published file and game_pak's sparse lock, and no sparse stage.
TEST_F(ReconstructionTest, RebuildsPublishesAndBindsTheTarget) {
  // The overwrites are [0,10), [131072,271072) and [299990,300000): one at each edge of the base
  // and a long one between. With the tail the target is 305000 bytes.
  const SparseFixture f = make_sparse(random_bytes(300000, 11),
                                      {{0, random_bytes(10, 12)}, {131072, random_bytes(140000, 13)},
                                       {299990, random_bytes(10, 14)}},
                                      random_bytes(5000, 15));
  const std::string stage_name = ".game_pak.qelvo-v2-" + std::string(64, 'c') + "-stage";
  for (const std::string& published : {std::string("game_pak"), stage_name}) {
    SCOPED_TRACE(published);
    // Each round gets its own client folder, because the exact list of files is checked below.
    // `root` is the fixture's, so the apply follows it to the new folder.
    TempDir scratch;
    root = scratch / "client";
    make_client_folders(root);
    // The phases gather across applies, so the list from the round before has to go.
    phases.clear();
    auto held = apply(f, {}, root + "/" + published);
    ASSERT_TRUE(held) << held.error().text();
    EXPECT_EQ(held->path, root + "/" + published);
    EXPECT_EQ(read_file(root + "/" + published), f.target);
    EXPECT_EQ(held->identity, f.header.target);
    // The target has been hashed through to its end by now; the handle must come back at the
    // start, so that its holder can read from the first byte.
    EXPECT_EQ(::lseek(held->file.get(), 0, SEEK_CUR), 0);
    std::vector<std::string> files;
    // Looks at the client folder itself, not at the folders in it. A sparse stage left behind
    // would be an extra entry and fail the comparison.
    for (const auto& e : std::filesystem::directory_iterator(root)) {
      if (e.is_regular_file() && !e.is_symlink()) files.push_back(e.path().filename().string());
    }
    // Directory order is unspecified. Sorted, the lock comes first for both names: '.' sorts
    // before 'g', and "sparse" before "v2".
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<std::string>{".game_pak.qelvo-sparse.lock", published}));
    EXPECT_EQ(phases,
              (std::vector<std::string>{"game-pak-reconstructing", "game-pak-stage-verifying",
                                        "game-pak-stage-binding"}));
  }
}

TEST_F(ReconstructionTest, OverwritesAtBothEdgesWithoutGrowth) {
  // The second overwrite covers [995,1000), the last five bytes, and there is no tail, so the
  // target has the size of the base and nothing is copied after the last overwrite.
  const SparseFixture f = make_sparse(std::string(1000, 'b'), {{0, "start"}, {995, "e-n-d"}}, "");
  auto held = apply(f);
  ASSERT_TRUE(held) << held.error().text();
  EXPECT_EQ(read_file(root + "/game_pak"), f.target);
}

// The steps share one client folder, so each one clears what the next must not find. The lock file
// stays from one apply to the next.
TEST_F(ReconstructionTest, RefusalsBeforeAnythingIsWrittenAndStageCleanup) {
  const SparseFixture f = make_sparse(random_bytes(5000, 21), {{10, "zz"}}, "app");
  std::string longer = f.base + "x";
  auto too_long = apply(f, longer);
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().text(),
            "sparse target preparation failed: launcher sparse-v1 base size mismatch: expected 5000, got 5001");
  std::string other = f.base;
  // Byte 4000 lies outside the overwrite [10,12) and the size is unchanged, so only the base
  // digest can notice it.
  other[4000] ^= 1;
  auto wrong = apply(f, other);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text(), "sparse target preparation failed: launcher sparse-v1 base identity does not match");
  EXPECT_FALSE(exists_no_follow(root + "/.game_pak.qelvo-sparse-stage"));
  EXPECT_FALSE(exists_no_follow(root + "/game_pak"));
  write_file(root + "/game_pak", "existing");
  auto exists = apply(f);
  ASSERT_FALSE(exists);
  EXPECT_EQ(exists.error().text(),
            "sparse target preparation failed: launcher sparse-v1 refuses to replace existing output: " + root +
                "/game_pak");
  EXPECT_EQ(read_file(root + "/game_pak"), "existing");
  ::unlink((root + "/game_pak").c_str());
  // A leftover stage is removed first; a folder there is refused.
  write_file(root + "/.game_pak.qelvo-sparse-stage", "leftover");
  // Succeeds only if the old stage was cleared away. The result is not kept, so just the published
  // file has to be removed afterwards.
  ASSERT_TRUE(apply(f));
  ::unlink((root + "/game_pak").c_str());
  ::mkdir((root + "/.game_pak.qelvo-sparse-stage").c_str(), 0755);
  auto folder = apply(f);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().sparse_error()->kind(), SparseError::Kind::StoragePath);
  ::rmdir((root + "/.game_pak.qelvo-sparse-stage").c_str());
  // A lock with a second link is refused.
  ::link((root + "/.game_pak.qelvo-sparse.lock").c_str(), (dir / "second").c_str());
  // The lock file now has two names for one inode, which the apply refuses even though the file is
  // regular and at its expected path.
  auto linked = apply(f);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().text(),
            "sparse target preparation failed: launcher sparse-v1 storage path is invalid: launcher content "
            "file changed while it was read: " + root + "/.game_pak.qelvo-sparse.lock");
}

// The failures around the stage and the publication, each through the apply itself: the disk is
// changed from the progress reports (which come between the steps) or from the open seam.
TEST_F(ReconstructionTest, StageAndPublicationFailuresThroughTheApply) {
  // The three failures run in order in one folder. What one leaves at the stage name is cleared as
  // a leftover by the next apply, so only the output is unlinked in between.
  const SparseFixture f = make_sparse(random_bytes(300000, 51), {{100, "patch"}}, "tail");
  const std::string stage = root + "/.game_pak.qelvo-sparse-stage";
  const std::string output = root + "/game_pak";
  const std::string prefix = "sparse target preparation failed: launcher sparse-v1 ";

  // The stage path names another file when the failed reconstruction removes its stage: that file
  // stays and the removal's refusal is reported beside the reconstruction's error.
  std::string other = f.base;
  // The size stays right, so the mismatch is known only once the whole base has been hashed, by
  // which time the stage exists and progress has been reported.
  other[200000] ^= 1;
  // Progress is reported many times, and the swap must be done only once.
  bool swapped = false;
  progress = [&](std::string_view op, std::string_view, std::uint64_t, std::uint64_t) {
    if (op == "game-pak-reconstructing" && !swapped) {
      swapped = true;
      write_file(dir / "intruder", "intruder");
      // The rename puts another inode at the stage name while the apply still holds the old one
      // open. The removal compares the two and leaves a file that is not its own.
      ASSERT_EQ(::rename((dir / "intruder").c_str(), stage.c_str()), 0);
    }
  };
  auto cleanup = apply(f, other);
  ASSERT_FALSE(cleanup);
  EXPECT_EQ(cleanup.error().text(),
            prefix + "failed and could not remove its stage " + stage +
                ": launcher sparse-v1 base identity does not match; cleanup failed: launcher content "
                "file changed while it was read: " + stage);
  EXPECT_EQ(read_file(stage), "intruder");
  EXPECT_FALSE(exists_no_follow(output));

  // A file appears at the final name after the stage was verified: nothing is replaced or removed.
  progress = [&](std::string_view op, std::string_view, std::uint64_t done, std::uint64_t total) {
    // The last verifying report comes after the stage has been read through and before it is
    // moved, so the file appears in between.
    if (op == "game-pak-stage-verifying" && done == total && !exists_no_follow(output)) {
      write_file(output, "appeared");
    }
  };
  auto taken = apply(f);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().text(), prefix + "publication failed; inspect stage " + stage + " and output " +
                                      output + ": launcher sparse-v1 refuses to replace existing output: " +
                                      output);
  EXPECT_EQ(read_file(output), "appeared");
  // The finished stage is kept when publication is refused, which is why the error names both
  // paths for inspection.
  EXPECT_EQ(read_file(stage), f.target);
  ASSERT_EQ(::unlink(output.c_str()), 0);

#ifdef QELVO_TEST_HOOKS
  // The final name is swapped for another file between the move and the reopening.
  progress = {};
  bool replaced = false;
  // Called with the path before a file is opened. The swap waits for the first opening of the
  // output, which comes after the move.
  files::test_hooks::set_before_open([&](const std::string& path) {
    if (!replaced && path == output) {
      replaced = true;
      write_file(dir / "intruder", "intruder");
      ASSERT_EQ(::rename((dir / "intruder").c_str(), output.c_str()), 0);
    }
  });
  auto moved = apply(f);
  // The hook is global, so it is taken away before the assertions, which may leave the test early.
  files::test_hooks::set_before_open({});
  // Shows that the hook really ran; without it the refusal below would not be tied to the swap.
  ASSERT_TRUE(replaced);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().text(), prefix + "publication failed; inspect stage " + stage + " and output " +
                                      output + ": launcher sparse-v1 published inode identity does not match");
  EXPECT_EQ(read_file(output), "intruder");
  ASSERT_EQ(::unlink(output.c_str()), 0);
#endif

  // The base handle of a folder; an output path without a name.
  write_file(dir / "blob", f.blob);
  const files::FileIdentity blob_id = identity_of(f.blob);
  // The apply takes the representation over, so each call needs one read afresh.
  const auto rep = [&] {
    auto r = read_sparse_representation(f.header.base, f.header.target, blob_id,
                                        VerifiedBlob{dir / "blob", blob_id});
    EXPECT_TRUE(r);
    return std::move(r.value());
  };
  // A folder can be opened read-only, so the handle is valid and the apply itself has to find that
  // it is not a regular file.
  auto folder =
      apply_sparse_game_pak(rep(), platform::UniqueFd(::open(root.c_str(), O_RDONLY | O_CLOEXEC)),
                            output, output, f.header.target, checks, {});
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().text(), prefix + "base handle is not a regular file");
  write_file(dir / "base", f.base);
  auto unnamed = apply_sparse_game_pak(
      rep(), platform::UniqueFd(::open((dir / "base").c_str(), O_RDONLY | O_CLOEXEC)), "/", "/",
      f.header.target, checks, {});
  ASSERT_FALSE(unnamed);
  EXPECT_EQ(unnamed.error().text(), prefix + "output path is unsafe: /");
}

#ifdef QELVO_TEST_HOOKS
// A digest that the crypto library fails half-way through the apply (an update of the base's
// digest, the finish of the base's or the payload's digest, of the stage's re-hash or of the
// published file's re-hash) is the apply's I/O failure, never a mismatch of the good base, payload
// or stage: before publication the apply removes its own stage as for any failure and leaves the
// base, the blob and the lock file; after it, the published file stays and is named. With the
// library working again the same inputs are applied.
TEST_F(ReconstructionTest, ADigestFailedHalfWayIsTheApplysIoFailure) {
  using sha256::test_hooks::DigestCall;
  using sha256::test_hooks::DigestRefusal;
  const SparseFixture f = make_sparse(random_bytes(300000, 61), {{1000, random_bytes(200, 62)}},
                                      random_bytes(3000, 63));
  const std::string stage = root + "/.game_pak.qelvo-sparse-stage";
  const std::string output = root + "/game_pak";
  const std::string io =
      "launcher sparse-v1 I/O failed: SHA-256 digest failed in the crypto library";
  const std::string prefix = "sparse target preparation failed: ";
  // The number counts calls of that kind from 0, so {Update, 1} refuses the second update. The
  // finishes come in the order base, payload, stage, published file. `published` tells whether the
  // failure falls after the move to the final name.
  const struct {
    const char* name;
    DigestRefusal refusal;
    bool published;
  } cases[] = {
      {"an update of the base's digest", {DigestCall::Update, 1}, false},
      {"the finish of the base's digest", {DigestCall::Finish, 0}, false},
      {"the finish of the payload's digest", {DigestCall::Finish, 1}, false},
      {"the finish of the stage's re-hash", {DigestCall::Finish, 2}, false},
      {"the finish of the published file's re-hash", {DigestCall::Finish, 3}, true},
  };
  write_file(dir / "blob", f.blob);
  write_file(dir / "base", f.base);
  write_file(root + "/other", "other");
  const files::FileIdentity blob_id = identity_of(f.blob);
  // The refusal is set only after the blob has been read, since that reading computes digests too
  // and the count is meant to start with the apply. It is cleared before returning so that later
  // hashing works. The blob and the base are opened anew each time, as the apply takes both over.
  const auto apply_armed = [&](std::optional<DigestRefusal> refusal) {
    auto rep = read_sparse_representation(f.header.base, f.header.target, blob_id,
                                          VerifiedBlob{dir / "blob", blob_id});
    EXPECT_TRUE(rep) << rep.error().text();
    auto base = files::open_regular_file(dir / "base");
    EXPECT_TRUE(base);
    sha256::test_hooks::set_digest_refusal(refusal);
    auto applied = apply_sparse_game_pak(std::move(rep.value()), std::move(base->fd), output,
                                         output, f.header.target, checks, progress);
    sha256::test_hooks::set_digest_refusal(std::nullopt);
    return applied;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto failed = apply_armed(c.refusal);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), TargetPreparationError::Kind::Sparse);
    if (c.published) {
      EXPECT_EQ(failed.error().text(), prefix +
                                           "launcher sparse-v1 publication failed; inspect stage " +
                                           stage + " and output " + output + ": " + io);
      EXPECT_EQ(read_file(output), f.target);
      // Left in place, the file would make the next case fail on the existing output instead of on
      // its digest.
      ASSERT_EQ(::unlink(output.c_str()), 0);
    } else {
      EXPECT_EQ(failed.error().text(), prefix + io);
      EXPECT_FALSE(exists_no_follow(output));
    }
    // Holds for both outcomes: before publication the apply removed the stage, and after it the
    // stage had been moved to the output.
    EXPECT_FALSE(exists_no_follow(stage));
    EXPECT_TRUE(exists_no_follow(root + "/.game_pak.qelvo-sparse.lock"));
    EXPECT_EQ(read_file(root + "/other"), "other");
    EXPECT_EQ(read_file(dir / "base"), f.base);
    EXPECT_EQ(read_file(dir / "blob"), f.blob);
  }
  auto applied = apply_armed(std::nullopt);
  ASSERT_TRUE(applied) << applied.error().text();
  EXPECT_EQ(read_file(output), f.target);
}
#endif

TEST_F(ReconstructionTest, SparsePreconditionsOfTheGamePakArtifact) {
  const auto files = sample_release_files(31, 9000);
  const auto release = make_release(files);
  write_file(dir / "blob", files.game_pak.blob);
  // Only GamePak has a blob. The refusals below for other artifacts still name the representation
  // or the target, not a missing blob.
  std::map<TargetId, VerifiedBlob> blobs{{TargetId::GamePak, {dir / "blob", identity_of(files.game_pak.blob)}}};
  EXPECT_TRUE(check_sparse_preconditions(release.artifacts[3], blobs));
  EXPECT_EQ(check_sparse_preconditions(release.artifacts[3], {}).error().text(),
            "required verified blob is missing for GamePak");
  EXPECT_EQ(check_sparse_preconditions(release.artifacts[0], blobs).error().text(),
            "sparse target preparation failed: launcher sparse-v1 artifact is invalid: artifact does not use sparse-v1");
  // A copy of the game-pak artifact with only its target changed, so it still uses sparse-v1 and
  // the target is the one reason to refuse it.
  auto as_compact = release.artifacts[3];
  as_compact.targetId = TargetId::ClientCompact;
  EXPECT_EQ(check_sparse_preconditions(as_compact, blobs).error().text(),
            "sparse target preparation failed: launcher sparse-v1 artifact is invalid: sparse-v1 is only valid for game-pak");
  write_file(root + "/.game_pak.qelvo-sparse-stage", "x");
  // Takes the path of the output and finds the stage beside it from that name.
  ASSERT_TRUE(discard_sparse_stage(root + "/game_pak"));
  EXPECT_FALSE(exists_no_follow(root + "/.game_pak.qelvo-sparse-stage"));
}

}  // namespace
}  // namespace qelvo::install
