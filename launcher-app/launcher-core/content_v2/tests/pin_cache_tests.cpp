// The acceptance pin and the signed-envelope cache: first acceptance, repeated acceptance, rollback
// and conflict refusals, pin file validation, cache publication and reloads, and two processes
// accepting at once.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "launcher-core/content_v2/envelope_cache.hpp"
#include "launcher-core/content_v2/pin.hpp"
#include "platform/os/fault_injection.hpp"
#include "platform/tests/folder_events.hpp"
#include "support.hpp"

namespace qelvo::content_v2 {
namespace {

using testing::content_keys;
using testing::file_exists;
using testing::read_file;
using testing::verified_release;
using testing::write_file;

const std::string P = "launcher content v2 ";

// Tells whether a file was written between two points: a replacement by rename gives the path
// another inode, and a rewrite in place moves the time of change.
struct FileState {
  ino_t inode = 0;
  timespec mtime{};
  bool operator==(const FileState& o) const {
    return inode == o.inode && mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec;
  }
};
// A failed stat is recorded as a test failure, and the test goes on with the zero state.
FileState state_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return {st.st_ino, st.st_mtim};
}

// Gives each test a folder of its own, with no pin and no cache in it, so the first release a test
// accepts there is a first acceptance.
class PinAndCache : public ::testing::Test {
 protected:
  // Declared before `pin`, which is built from it; members are initialised in the order of their
  // declaration.
  testing::TempDir dir;
  const std::string pin = dir.file("content-v2-pin.json");
  const std::string catalog = testing::catalog_text();
  const ContentTrustKey& key = content_keys().trust_key;

  // Takes no lock; a test that needs the pin lock takes it around the call.
  ContentResult<ManifestPin> accept(const VerifiedRelease& r) {
    return accept_content_manifest(pin, r, key, catalog);
  }
  // The place in the cache follows from the pin's path, the trust key and the manifest digest.
  EnvelopePaths paths(const VerifiedRelease& r) {
    auto p = signed_envelope_paths(pin, key.keySha256, r.manifestSha256);
    EXPECT_TRUE(p);
    return p.value();
  }
  // Spells the pin file byte by byte: sorted keys, no blanks, one LF. It does not use the
  // serializer, so a change of the file format shows as a failure. An empty key_sha stands for the
  // fixture's own key.
  std::string pin_text(std::uint64_t seq, const std::string& digest, const std::string& expires,
                       const std::string& key_sha = "") {
    return "{\"channel\":\"production\",\"expiresAt\":\"" + expires +
           "\",\"highestSequence\":" + std::to_string(seq) + ",\"keySha256\":\"" +
           (key_sha.empty() ? key.keySha256 : key_sha) + "\",\"manifestSha256\":\"" + digest +
           "\",\"product\":\"qelvo-r208022-client\",\"schemaVersion\":1}\n";
  }
  std::string error_of(const ContentResult<ManifestPin>& r) {
    return r ? std::string("ok") : r.error().text();
  }
};

TEST_F(PinAndCache, EnvelopePathsLieBesideThePin) {
  const std::string m(64, 'a');
  auto p = signed_envelope_paths(pin, key.keySha256, m);
  ASSERT_TRUE(p);
  // Trust key and manifest digest are both part of the path, so releases of two keys or with two
  // digests do not meet in one file.
  const std::string base =
      dir.path() + "/.qelvo-v2e/v1/qelvo-r208022-client/production/" + key.keySha256 + "/" + m;
  EXPECT_EQ(p->manifest, base + ".json");
  EXPECT_EQ(p->signature, base + ".minisig");
  // The digest becomes a file name, so a value with path steps in it is refused and gives no path.
  EXPECT_FALSE(signed_envelope_paths(pin, key.keySha256, "../../x"));
  auto lock = manifest_pin_lock_path(pin);
  ASSERT_TRUE(lock);
  EXPECT_EQ(lock.value(), dir.path() + "/.content-v2-pin.json.qelvo-lock");
}

TEST_F(PinAndCache, FirstAcceptanceWritesTheEnvelopeThenThePin) {
  // `held` lives to the end of the test, so the pin is written and read back under the lock.
  auto held = lock_manifest_pin(pin);
  ASSERT_TRUE(held) << held.error().text();
  EXPECT_TRUE(file_exists(dir.file(".content-v2-pin.json.qelvo-lock")));
  const VerifiedRelease r = verified_release(7);
  auto accepted = accept(r);
  ASSERT_TRUE(accepted) << accepted.error().text();
  EXPECT_EQ(accepted->highestSequence, 7u);
  EXPECT_EQ(accepted->manifestSha256, r.manifestSha256);
  EXPECT_EQ(accepted->expiresAt, "2027-01-01T00:00:00Z");
  EXPECT_EQ(accepted->keySha256, key.keySha256);
  // Compared as bytes, because a pin in any but the canonical form is refused on loading.
  EXPECT_EQ(read_file(pin), pin_text(7, r.manifestSha256, "2027-01-01T00:00:00Z"));
  EXPECT_EQ(read_file(paths(r).manifest), *r.manifestBytes);
  EXPECT_EQ(read_file(paths(r).signature), *r.signatureBytes);
  auto loaded = load_manifest_pin(pin);
  // There are two layers: the result tells whether reading went well, the optional inside it
  // whether there is a pin.
  ASSERT_TRUE(loaded && loaded->has_value());
  EXPECT_EQ(**loaded, accepted.value());
}

TEST_F(PinAndCache, NoPinIsWrittenWhenTheEnvelopeCannotBe) {
  // An ordinary file stands where the cache folder belongs, so the envelope cannot be stored. The
  // pin has to be missing then as well: written first, it would name a release whose signed bytes
  // are not in the cache.
  write_file(dir.file(".qelvo-v2e"), "not a folder");
  auto accepted = accept(verified_release(7));
  ASSERT_FALSE(accepted);
  EXPECT_EQ(accepted.error().kind(), ContentV2ErrorKind::StorageFailed);
  EXPECT_TRUE(error_of(accepted).starts_with(P + "storage failed: launcher content path is "
                                                 "redirected or unsafe: "))
      << error_of(accepted);
  EXPECT_FALSE(file_exists(pin));
}

TEST_F(PinAndCache, TheSameReleaseAgainRewritesNothing) {
  const VerifiedRelease r = verified_release(7);
  ASSERT_TRUE(accept(r));
  // Taken after the first acceptance. The same inode and time after the second one show that the
  // file was left alone.
  const auto pin_before = state_of(pin);
  const auto manifest_before = state_of(paths(r).manifest);
  auto again = accept(r);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->highestSequence, 7u);
  EXPECT_EQ(state_of(pin), pin_before);
  EXPECT_EQ(state_of(paths(r).manifest), manifest_before);

  // Deleted envelope files are written again; the pin stays.
  std::filesystem::remove(paths(r).manifest);
  std::filesystem::remove(paths(r).signature);
  ASSERT_TRUE(accept(r));
  EXPECT_EQ(read_file(paths(r).manifest), *r.manifestBytes);
  EXPECT_EQ(read_file(paths(r).signature), *r.signatureBytes);
  EXPECT_EQ(state_of(pin), pin_before);
}

// Sequence and digest move on together. Gaps are allowed: 9 follows 7 without an 8.
TEST_F(PinAndCache, AHigherSequenceRaisesThePin) {
  ASSERT_TRUE(accept(verified_release(7)));
  const VerifiedRelease r9 = verified_release(9);
  auto accepted = accept(r9);
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->highestSequence, 9u);
  EXPECT_EQ(read_file(pin), pin_text(9, r9.manifestSha256, "2027-01-01T00:00:00Z"));
}

TEST_F(PinAndCache, RollbackAndConflictingBytesAreRefused) {
  const VerifiedRelease r9 = verified_release(9);
  ASSERT_TRUE(accept(r9));
  const std::string pin_before = read_file(pin);

  const VerifiedRelease r7 = verified_release(7);
  EXPECT_EQ(error_of(accept(r7)), P + "rollback rejected: accepted 9, offered 7");
  // The refusal comes before the cache is written, so no envelope of release 7 appears.
  EXPECT_FALSE(file_exists(paths(r7).manifest));

  // The sequence is equal but the manifest differs. One sequence stands for one set of bytes, so
  // neither a changed release id nor a later expiry is taken.
  const VerifiedRelease other_digest =
      verified_release(9, [](nlohmann::json& m) { m["contentReleaseId"] = "release-other"; });
  EXPECT_EQ(error_of(accept(other_digest)), P + "sequence 9 has conflicting signed bytes");
  const VerifiedRelease other_expiry =
      verified_release(9, [](nlohmann::json& m) { m["expiresAt"] = "2027-06-01T00:00:00Z"; });
  EXPECT_EQ(error_of(accept(other_expiry)), P + "sequence 9 has conflicting signed bytes");
  EXPECT_EQ(read_file(pin), pin_before);
}

TEST_F(PinAndCache, APinOfAnotherTrustKeyRefusesEveryRelease) {
  const VerifiedRelease r = verified_release(7);
  // The pin names a key that is not the trust key: 64 times b, or c should the real digest be just
  // that.
  write_file(pin, pin_text(3, r.manifestSha256, "2027-01-01T00:00:00Z",
                           content_keys().trust_key.keySha256 == std::string(64, 'b')
                               ? std::string(64, 'c')
                               : std::string(64, 'b')));
  // Below, equal to and above the pinned 3. If the key were not compared first, 1 would be a
  // rollback, 3 a conflict and 7 an advance.
  for (std::uint64_t seq : {1, 3, 7}) {
    EXPECT_EQ(error_of(accept(verified_release(seq))),
              P + "trust key does not match the persisted state");
  }
}

TEST_F(PinAndCache, AReleaseThatDoesNotMatchItsOwnBytesIsRefused) {
  VerifiedRelease r = verified_release(7);
  // The struct is changed after verification while its bytes stay as signed. Accepting compares
  // the two, so the changed field is noticed.
  r.contentReleaseId = "forged";
  EXPECT_EQ(error_of(accept(r)), P + "release capability does not match its signed envelope");
  VerifiedRelease linux = verified_release(7);
  linux.platform = ClientPlatform::LinuxProton;  // same bytes verify to another selection size
  linux.selectedBlobBytes += 1;
  EXPECT_EQ(error_of(accept(linux)), P + "release capability does not match its signed envelope");
  EXPECT_FALSE(file_exists(pin));
}

TEST_F(PinAndCache, PinFilesAreValidatedStrictly) {
  const std::string digest(64, 'd');
  const std::string good = pin_text(9, digest, "2027-01-01T00:00:00Z");
  write_file(pin, good);
  ASSERT_TRUE(load_manifest_pin(pin));
  // The date is checked for its form and not for being plausible: year 0000 passes, and so does
  // second 60 on 31 December. The cases below refuse second 60 on 30 December and an offset in
  // place of Z.
  for (const char* expires : {"0000-01-01T00:00:00Z", "9999-12-31T23:59:60Z"}) {
    write_file(pin, pin_text(9, digest, expires));
    const auto loaded = load_manifest_pin(pin);
    EXPECT_TRUE(loaded && loaded.value()) << expires;
  }

  std::string blank = good;
  // A blank behind the colon gives the same JSON but other bytes, and the pin is held to the
  // canonical form like the manifest.
  blank.replace(blank.find("\"channel\":"), 10, "\"channel\": ");
  // The right fields and values, but not in sorted order.
  const std::string declared =
      "{\"schemaVersion\":1,\"product\":\"qelvo-r208022-client\",\"channel\":\"production\","
      "\"keySha256\":\"" +
      key.keySha256 + "\",\"highestSequence\":9,\"manifestSha256\":\"" + digest +
      "\",\"expiresAt\":\"2027-01-01T00:00:00Z\"}\n";
  std::string other_product = good;
  other_product.replace(other_product.find("r208022"), 7, "r208023");
  std::string other_channel = good;
  other_channel.replace(other_channel.find("production"), 10, "staging");
  struct Case {
    std::string text;
    std::string error;
  };
  // Wrong form and wrong values share one error. The last case differs: blanks fill the file up to
  // 4097 bytes, one above the limit, and the size is reported instead of the content.
  const Case cases[] = {
      {blank, P + "pin state is invalid"},
      {declared, P + "pin state is invalid"},
      {good.substr(0, good.size() - 1), P + "pin state is invalid"},
      {pin_text(0, digest, "2027-01-01T00:00:00Z"), P + "pin state is invalid"},
      {other_product, P + "pin state is invalid"},
      {other_channel, P + "pin state is invalid"},
      {pin_text(9, digest, "2027-01-01T00:00:00+00:00"), P + "pin state is invalid"},
      {pin_text(9, digest, "2016-12-30T23:59:60Z"), P + "pin state is invalid"},
      {good + std::string(4097 - good.size(), ' '),
       P + "storage failed: launcher content file " + pin + " has size 4097, outside 1..=4096"},
  };
  for (const auto& c : cases) {
    write_file(pin, c.text);
    auto r = load_manifest_pin(pin);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().text(), c.error) << c.text;
  }
  std::string extra = good;
  // `a` sorts before `channel`, so the keys stay in order and the extra field is what fails, with
  // the reader's own message.
  extra.insert(1, "\"a\":1,");
  write_file(pin, extra);
  auto r = load_manifest_pin(pin);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with(P + "JSON is invalid: unknown field `a`"))
      << r.error().text();

  // A pin built by hand can hold text that the file format does not allow. The serializer refuses
  // it, so no bytes result that could be written.
  ManifestPin non_ascii{1,      "qelvo-r208022-client",        "production", key.keySha256, 1,
                        digest, "2027-01-01T00:00:00Z\xc3\xa9"};
  auto s = serialize_manifest_pin(non_ascii);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind(), ContentV2ErrorKind::NotCanonical);
}

TEST_F(PinAndCache, ACachedFileWithOtherBytesIsNeverReplaced) {
  const VerifiedRelease r = verified_release(7);
  const EnvelopePaths p = paths(r);
  std::filesystem::create_directories(std::filesystem::path(p.manifest).parent_path());
  // The file has the name that release 7 needs but holds other bytes. It stays as it is, and there
  // is no pin either, since the envelope comes first.
  write_file(p.manifest, "other bytes\n");
  EXPECT_EQ(error_of(accept(r)), P + "refuses conflicting cached envelope file: " + p.manifest);
  EXPECT_EQ(read_file(p.manifest), "other bytes\n");
  EXPECT_FALSE(file_exists(pin));
}

TEST_F(PinAndCache, StageNamesRunOutAfter128TakenNames) {
  const std::string cache_dir = dir.file("cache");
  std::filesystem::create_directories(cache_dir);
  // The counter tells the number of the next stage name, so the test can occupy 128 names in
  // advance, each made of `.new-`, the process id and a number.
  const std::uint64_t next = envelope_stage_counter_peek();
  for (std::uint64_t n = next; n < next + 128; ++n) {
    write_file(cache_dir + "/.new-" + std::to_string(::getpid()) + "-" + std::to_string(n), "x");
  }
  auto w = write_envelope_file(cache_dir + "/file", "bytes", 100);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().text(),
            P + "storage failed: could not allocate a unique signed-envelope stage");
  EXPECT_FALSE(file_exists(cache_dir + "/file"));
  // Names of those attempts are not reused; the next write gets a fresh one.
  ASSERT_TRUE(write_envelope_file(cache_dir + "/file", "bytes", 100));
  EXPECT_EQ(read_file(cache_dir + "/file"), "bytes");
  // Writing the same bytes to a file that is already there counts as success; the test above shows
  // the refusal for other bytes.
  EXPECT_TRUE(write_envelope_file(cache_dir + "/file", "bytes", 100));
  auto empty = write_envelope_file(cache_dir + "/empty", "", 100);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(), P + "storage failed: launcher content file " + cache_dir +
                                      "/empty has size 0, outside 1..=100");
}

#ifdef QELVO_TEST_HOOKS
// Each disk-changing step of an envelope file's write failing in turn with an I/O error (the
// stage's creation, its write and flush, its publication): the write fails, and a stage it had
// made is removed while it is still open, until the write gets through. A driver that numbers its
// files anew once nothing holds them open (exFAT through FUSE) must not get the chance between the
// stage's comparison with its path and its removal.
TEST_F(PinAndCache, AStageOfAFailedWriteIsRemovedWhileItIsOpen) {
  const std::string cache_dir = dir.file("cache");
  std::filesystem::create_directories(cache_dir);
  const std::string final_path = cache_dir + "/file";
  int removed = 0;  // the failed writes that removed their stage
  int k = 1;
  // The fault hits step k, so a growing k moves the failure through the write until no step is
  // left to fail. The bound of 16 ends the loop if that does not happen.
  for (; k <= 16; ++k) {
    SCOPED_TRACE(k);
    // The name is worked out before the call, because the write moves the counter on.
    const std::string stage =
        ".new-" + std::to_string(::getpid()) + "-" + std::to_string(envelope_stage_counter_peek());
    // Watching starts before the write, so the removal of the stage is seen although the file is
    // gone afterwards.
    qelvo::testing::FolderEvents events(cache_dir);
    platform::fault_arm(k, platform::FaultAction::Eio);
    auto w = write_envelope_file(final_path, "bytes", 100);
    platform::fault_disarm();
    if (w) break;
    EXPECT_EQ(w.error().text(),
              P + "storage failed: launcher content I/O failed: Input/output error (os error 5)");
    EXPECT_FALSE(file_exists(cache_dir + "/" + stage));
    const std::vector<bool> removals = events.removals(stage);
    // A write that failed before it had a stage has nothing to remove and is not counted.
    if (removals.empty()) continue;
    ++removed;
    // One entry, and it is true: the stage was removed once, while it was still open.
    EXPECT_EQ(removals, std::vector<bool>{true});
    EXPECT_FALSE(file_exists(final_path));
  }
  EXPECT_GE(removed, 3);  // the stage's write, its flush and its publication each failed once
  // The loop ended by `break`; 17 would mean that the write did not get through.
  ASSERT_LE(k, 16);
  EXPECT_EQ(read_file(final_path), "bytes");
}
#endif

TEST_F(PinAndCache, TheCacheReloadsTheReleaseWithoutTheNetwork) {
  const VerifiedRelease r = verified_release(7);
  ASSERT_TRUE(accept(r));
  // Key, platform and catalog are passed again because the cache holds the signed bytes alone; the
  // release is built from them anew.
  auto loaded =
      load_cached_envelope(pin, r.manifestSha256, 7, key, ClientPlatform::Windows, catalog);
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_TRUE(same_verified_release(loaded.value(), r));

  // The digest is right and the sequence is not; a cached release has to match both.
  auto wrong_seq =
      load_cached_envelope(pin, r.manifestSha256, 8, key, ClientPlatform::Windows, catalog);
  ASSERT_FALSE(wrong_seq);
  EXPECT_EQ(wrong_seq.error().text(), P + "cached manifest sequence 7 does not match expected 8");

  const std::string unknown(64, 'e');
  auto missing = load_cached_envelope(pin, unknown, 7, key, ClientPlatform::Windows, catalog);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), P + "cached signed envelope is missing");

  // A valid envelope stored under another digest's name.
  const EnvelopePaths other = paths(verified_release(8));
  // Release 7 now lies under the name of release 8. Its sequence would not match either, but the
  // digest is what gets reported, so it is compared first.
  std::filesystem::copy_file(paths(r).manifest, other.manifest);
  std::filesystem::copy_file(paths(r).signature, other.signature);
  auto misnamed = load_cached_envelope(pin, verified_release(8).manifestSha256, 8, key,
                                       ClientPlatform::Windows, catalog);
  ASSERT_FALSE(misnamed);
  EXPECT_EQ(misnamed.error().text(), P + "cached manifest does not match the expected digest");

  // A manifest without its signature counts as a missing envelope.
  std::filesystem::remove(paths(r).signature);
  auto no_sig =
      load_cached_envelope(pin, r.manifestSha256, 7, key, ClientPlatform::Windows, catalog);
  ASSERT_FALSE(no_sig);
  EXPECT_EQ(no_sig.error().text(), P + "cached signed envelope is missing");
}

TEST_F(PinAndCache, AnExpiredCachedReleaseStillLoads) {
  // The window lies in 2001. Neither accepting nor loading is given a time, so expiry does not
  // matter to them.
  const VerifiedRelease r = verified_release(5, [](nlohmann::json& m) {
    m["issuedAt"] = "2001-01-01T00:00:00Z";
    m["expiresAt"] = "2001-01-02T00:00:00Z";
  });
  ASSERT_TRUE(accept(r));
  auto loaded =
      load_cached_envelope(pin, r.manifestSha256, 5, key, ClientPlatform::Windows, catalog);
  ASSERT_TRUE(loaded) << loaded.error().text();
}

// Runs `body` in a forked child; the child's exit status is 0 when body returns true.
pid_t run_in_child(int start_fd, const std::function<bool()>& body) {
  // The child leaves through _exit, which skips destructors and the test framework's ending;
  // otherwise it would remove the parent's temporary folders and report results of its own.
  const pid_t pid = ::fork();
  if (pid == 0) {
    char c;
    // Waits for one byte, so the children start together once the parent has written. A child that
    // gets none ends with status 1.
    const bool go = ::read(start_fd, &c, 1) == 1;
    ::_exit(go && body() ? 0 : 1);
  }
  return pid;
}

TEST_F(PinAndCache, TwoProcessesAcceptingTheSameReleaseConverge) {
  const VerifiedRelease r = verified_release(7);
  // The writers without the lock use release 8, so they stay away from the files of the release
  // being accepted.
  const VerifiedRelease r8 = verified_release(8);
  for (int round = 0; round < 3; ++round) {
    // A new folder each round, so pin and cache files are missing again and the children race to
    // create them.
    testing::TempDir data;
    const std::string round_pin = data.file("content-v2-pin.json");
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const auto body = [&] {
      // `held` lives until the lambda returns, so acceptance runs under the lock. The second
      // process finds the pin of the first with the same sequence and digest and succeeds too.
      auto held = lock_manifest_pin(round_pin);
      if (!held) return false;
      return bool(accept_content_manifest(round_pin, r, key, catalog));
    };
    // Without the pin lock, only the envelope files: no-replace publication must converge too.
    const auto unlocked = [&] {
      auto p = signed_envelope_paths(round_pin, key.keySha256, r8.manifestSha256);
      return p && write_envelope_file(p->manifest, *r8.manifestBytes, kManifestSizeLimit) &&
             write_envelope_file(p->signature, *r8.signatureBytes, kSignatureSizeLimit);
    };
    const pid_t a = run_in_child(pipe_fds[0], body);
    const pid_t b = run_in_child(pipe_fds[0], body);
    const pid_t c = run_in_child(pipe_fds[0], unlocked);
    const pid_t d = run_in_child(pipe_fds[0], unlocked);
    // Four bytes for four children: each takes one from the shared pipe.
    ASSERT_EQ(::write(pipe_fds[1], "gogo", 4), 4);
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    // The process that comes second has to succeed as well, with the lock and without it.
    for (pid_t pid : {a, b, c, d}) {
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "round " << round;
    }
    EXPECT_EQ(read_file(round_pin), pin_text(7, r.manifestSha256, "2027-01-01T00:00:00Z"));
    auto p = signed_envelope_paths(round_pin, key.keySha256, r8.manifestSha256);
    EXPECT_EQ(read_file(p->manifest), *r8.manifestBytes);
    // No stage files are left behind.
    for (const auto& entry :
         std::filesystem::directory_iterator(std::filesystem::path(p->manifest).parent_path())) {
      EXPECT_FALSE(entry.path().filename().string().starts_with(".new-")) << entry.path();
    }
  }
}

}  // namespace
}  // namespace qelvo::content_v2
