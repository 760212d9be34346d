/*
 * Tests the lock, fingerprint, copy and folder operations of the updater one by one on real files,
 * and then copy_managed_files, which replaces the installed files from the stage or the backup.
 * Checks cover the exact error text as well as what is left on disk, since a refused operation
 * must also leave the files alone. In the Replacement tests a hook records the checkpoints and can
 * alter a file at one of them, which places a change by another program at a known point of the
 * run.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "launcher-updater/lib/file_ops.hpp"
#include "launcher-updater/lib/replacement.hpp"
#include "launcher-updater/tests/support.hpp"

namespace qelvo::updater {
namespace {

using testing::exists_no_follow;
using testing::fingerprint_of;
using testing::is_executable;
using testing::make_journal;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Both attempts come from one process, so the lock has to conflict between two holders in the same
// process and not just between processes.
TEST(UpdateLock, ExcludesASecondHolderUntilReleased) {
  TempDir dir;
  auto first = lock_install_dir(dir.path());
  ASSERT_TRUE(first.ok()) << first.error().text();
  // A small retry policy keeps the expected refusal quick; the default one, used in the next test,
  // waits long enough to outlast a holder of 300 ms.
  auto second = lock_install_dir(dir.path(), RetryPolicy{3, std::chrono::milliseconds(5)});
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().text(),
            "launcher update state access failed: " + os_error(EWOULDBLOCK).text);
  first->release();
  auto third = lock_install_dir(dir.path(), RetryPolicy{3, std::chrono::milliseconds(5)});
  EXPECT_TRUE(third.ok());
  EXPECT_TRUE(exists_no_follow(dir / ".qelvo-launcher-update.lock"));
}

TEST(UpdateLock, WaitsForTheHolderToLetGo) {
  TempDir dir;
  auto held = lock_install_dir(dir.path());
  ASSERT_TRUE(held.ok());
  const auto start = std::chrono::steady_clock::now();
  // Captures the lock by reference, so the thread has to be joined while held still exists.
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    held->release();
  });
  auto waited = lock_install_dir(dir.path());
  // Joined before the assertion, because an early return with a joinable std::thread would end the
  // whole program through std::terminate.
  releaser.join();
  ASSERT_TRUE(waited.ok()) << waited.error().text();
  // The clock starts before the thread begins its sleep of 300 ms, so a call that really waited
  // takes about that long or longer; 250 leaves some slack.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));
}

TEST(UpdateLock, RefusesADirectoryInPlaceOfTheLockFile) {
  TempDir dir;
  ::mkdir((dir / ".qelvo-launcher-update.lock").c_str(), 0755);
  auto lock = lock_install_dir(dir.path());
  ASSERT_FALSE(lock.ok());
  EXPECT_EQ(lock.error().text(),
            "launcher update state access failed: expected a regular update file");
}

TEST(UpdateLock, LockFileIsNotInheritedByChildren) {
  TempDir dir;
  auto lock = lock_install_dir(dir.path());
  ASSERT_TRUE(lock.ok());
  // Every descriptor above the standard ones carries close-on-exec.
  for (int fd = 3; fd < 256; ++fd) {
    // F_GETFD fails for a number that is not an open descriptor, and such numbers are skipped.
    int flags = ::fcntl(fd, F_GETFD);
    if (flags < 0) continue;
    char link[64];
    // readlink adds no terminator. The zeroed buffer and the length reduced by one keep the text
    // terminated even when the target is cut off.
    char target[512] = {};
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = ::readlink(link, target, sizeof target - 1);
    // Judges only descriptors that lead to the lock file, as the test process may have others open
    // for its own reasons.
    if (n > 0 && std::string(target).find(".qelvo-launcher-update.lock") != std::string::npos) {
      // Without this flag a program started while the lock is held would inherit the open lock
      // file.
      EXPECT_TRUE(flags & FD_CLOEXEC);
    }
  }
}

TEST(Fingerprints, TakeSizeAndLowerCaseDigest) {
  TempDir dir;
  write_file(dir / "f", "abc");
  auto fp = fingerprint_file(dir / "f");
  ASSERT_TRUE(fp.ok());
  ASSERT_TRUE(fp->has_value());
  EXPECT_EQ((*fp)->size, 3u);
  // This is the well-known SHA-256 of "abc", a value that does not depend on the project's own
  // helpers.
  EXPECT_EQ((*fp)->sha256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Absence is not an error: the result is ok and holds an empty optional. A link, by contrast, is
  // an error even though its target is a regular file.
  auto absent = fingerprint_file(dir / "missing");
  ASSERT_TRUE(absent.ok());
  EXPECT_FALSE(absent->has_value());
  ::symlink((dir / "f").c_str(), (dir / "link").c_str());
  auto link = fingerprint_file(dir / "link");
  ASSERT_FALSE(link.ok());
  EXPECT_EQ(link.error().text(),
            "launcher update state access failed: expected a regular update file");
}

TEST(Fingerprints, CheckNamesThePathOnEveryKindOfDifference) {
  TempDir dir;
  write_file(dir / "f", "abc");
  EXPECT_TRUE(check_fingerprint(dir / "f", fingerprint_of("abc")).ok());
  EXPECT_TRUE(check_fingerprint(dir / "missing", std::nullopt).ok());
  // The file holds "abc". The three expectations differ from it in turn: no file at all, the same
  // size with another digest, and the right digest with size 4 instead of 3. The last one shows
  // that the size is compared too.
  for (auto expected : {std::optional<Fingerprint>(), std::optional(fingerprint_of("abd")),
                        std::optional(Fingerprint{4, fingerprint_of("abc").sha256})}) {
    auto checked = check_fingerprint(dir / "f", expected);
    ASSERT_FALSE(checked.ok());
    EXPECT_EQ(checked.error().text(), "launcher update file changed: " + (dir / "f"));
  }
  auto missing = check_fingerprint(dir / "missing", fingerprint_of("abc"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(), "launcher update file changed: " + (dir / "missing"));
}

TEST(Fingerprints, VerifyingAMissingDirectoryNamesIt) {
  TempDir dir;
  // The new sides are left empty, as only the old side is verified here.
  Journal j = make_journal(UpdatePhase::Preparing, "l", "u", {}, {});
  auto checked = verify_managed_files(dir / "nothing", j.files, Side::Old);
  ASSERT_FALSE(checked.ok());
  // The error names the directory itself, not the first managed file looked for in it.
  EXPECT_EQ(checked.error().text(), "launcher update file changed: " + (dir / "nothing"));
}

TEST(Fingerprints, CollectsTheCurrentFiles) {
  TempDir dir;
  write_file(dir / "qelvo-launcher.exe", "launcher");
  auto files = collect_current_fingerprints(dir.path(), kUpdateLayout.managed_names);
  ASSERT_TRUE(files.ok());
  // One file exists, but there are two entries: a managed name without a file is kept with an
  // empty old side, so its absence is on record. The new sides stay empty.
  ASSERT_EQ(files->size(), 2u);
  EXPECT_EQ((*files)[0].name, "qelvo-launcher.exe");
  EXPECT_EQ((*files)[0].old_side, fingerprint_of("launcher"));
  EXPECT_FALSE((*files)[1].old_side.has_value());
  EXPECT_FALSE((*files)[0].new_side.has_value());
}

TEST(DurableCopy, KeepsContentAndExecutableBit) {
  TempDir dir;
  write_file(dir / "src", "program", 0755);
  // The target starts longer than the source, 24 bytes against 7, so a copy that did not shorten
  // it would leave 17 old bytes behind. It also starts without the executable bit, which must
  // therefore come from the source.
  write_file(dir / "dst", "older and longer content", 0644);
  ASSERT_TRUE(durable_copy(dir / "src", dir / "dst").ok());
  EXPECT_EQ(read_file(dir / "dst"), "program");
  EXPECT_TRUE(is_executable(dir / "dst"));
}

TEST(DurableCopy, RefusesLinksAtEitherEnd) {
  TempDir dir;
  write_file(dir / "src", "x");
  write_file(dir / "victim", "keep");
  ::symlink((dir / "victim").c_str(), (dir / "dst-link").c_str());
  auto to_link = durable_copy(dir / "src", dir / "dst-link");
  ASSERT_FALSE(to_link.ok());
  EXPECT_EQ(to_link.error().text, "expected a regular update file");
  EXPECT_EQ(read_file(dir / "victim"), "keep");
  ::symlink((dir / "src").c_str(), (dir / "src-link").c_str());
  EXPECT_FALSE(durable_copy(dir / "src-link", dir / "other").ok());
}

TEST(DurableCopy, RefusesATargetWithASecondName) {
  TempDir dir;
  write_file(dir / "src", "program", 0755);
  write_file(dir / "victim", "keep", 0600);
  // A hard link is a regular file like any other, so only its link count gives it away. Writing to
  // dst would change the content and the mode of victim, which is the same file under another
  // name.
  ASSERT_EQ(::link((dir / "victim").c_str(), (dir / "dst").c_str()), 0);
  auto copied = durable_copy(dir / "src", dir / "dst");
  ASSERT_FALSE(copied.ok());
  EXPECT_EQ(copied.error().text, "expected a regular update file");
  EXPECT_EQ(read_file(dir / "victim"), "keep");
  EXPECT_FALSE(is_executable(dir / "victim"));
}

// A folder change goes through one descriptor of the parent folder, which is never reached through
// a link at its own name: nothing is made, removed or copied through it.
TEST(FolderChanges, NeverGoThroughALinkAtTheParentFolder) {
  TempDir dir;
  ASSERT_TRUE(create_directories(dir / "real/sub").ok());
  write_file(dir / "real/file", "keep");
  write_file(dir / "src", "x");
  // Asserted because without the link the refusals below would also come about, merely for want of
  // a path, and would prove nothing.
  ASSERT_EQ(::symlink((dir / "real").c_str(), (dir / "link").c_str()), 0);

  EXPECT_FALSE(remove_file(dir / "link/file").ok());
  EXPECT_FALSE(remove_tree(dir / "link/sub").ok());
  EXPECT_FALSE(create_directories(dir / "link/new").ok());
  EXPECT_FALSE(durable_copy(dir / "src", dir / "link/copy").ok());
  // Looked up through the real folder, so these checks do not depend on how the link is treated.
  EXPECT_EQ(read_file(dir / "real/file"), "keep");
  EXPECT_TRUE(exists_no_follow(dir / "real/sub"));
  EXPECT_FALSE(exists_no_follow(dir / "real/new"));
  EXPECT_FALSE(exists_no_follow(dir / "real/copy"));

  // Through the real folder each change is made and flushed.
  ASSERT_TRUE(remove_file(dir / "real/file").ok());
  ASSERT_TRUE(remove_tree(dir / "real/sub").ok());
  ASSERT_TRUE(remove_tree(dir / "real/sub").ok());  // already gone
  EXPECT_FALSE(exists_no_follow(dir / "real/file"));
  EXPECT_FALSE(exists_no_follow(dir / "real/sub"));
}

TEST(StateDirectory, IsCreatedWithAncestorsAndRefusedWhenAFile) {
  TempDir dir;
  ASSERT_TRUE(ensure_state_directory(dir / "a/b/c").ok());
  // A directory that is already there counts as success, so the call can be repeated.
  EXPECT_TRUE(ensure_state_directory(dir / "a/b/c").ok());
  write_file(dir / "file", "");
  auto refused = ensure_state_directory(dir / "file");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(),
            "launcher update state access failed: expected an update directory");
}

// An install with old files, a stage with new ones and a backup of the old ones.
class Replacement : public ::testing::Test {
 protected:
  // The stage matches the new side of the journal and the backup the old one. The journal is kept
  // in memory only, since copy_managed_files is handed its file list directly; a test that alters
  // a side must change both the journal and the files.
  void SetUp() override {
    write_file(dir_ / "qelvo-launcher.exe", "old launcher", 0755);
    write_file(dir_ / "qelvo-launcher-updater.exe", "old updater", 0755);
    write_file(stage_dir_path(dir_.path()) + "/qelvo-launcher.exe", "new launcher", 0755);
    write_file(stage_dir_path(dir_.path()) + "/qelvo-launcher-updater.exe", "new updater", 0755);
    write_file(backup_dir_path(dir_.path()) + "/qelvo-launcher.exe", "old launcher", 0755);
    write_file(backup_dir_path(dir_.path()) + "/qelvo-launcher-updater.exe", "old updater", 0755);
    journal_ = make_journal(UpdatePhase::Replacing, "old launcher", "old updater", "new launcher",
                            "new updater");
  }
  std::string install(std::string_view name) const { return dir_ / name; }

  TempDir dir_;
  Journal journal_;
};

// Notes the checkpoint first and then runs the optional action. The test for an empty action is
// needed because calling an empty std::function throws.
struct Recorder {
  std::vector<std::string> seen;
  std::function<void(std::string_view)> action;
  static void hook(void* context, std::string_view checkpoint) {
    auto* self = static_cast<Recorder*>(context);
    self->seen.emplace_back(checkpoint);
    if (self->action) self->action(checkpoint);
  }
};

TEST_F(Replacement, ForwardReplacesEachFileAndPassesItsCheckpoints) {
  Recorder recorder;
  // False takes the files forward from the stage; true, as in the next test, takes them back from
  // the backup.
  auto copied = copy_managed_files(dir_.path(), journal_.files, false, Recorder::hook, &recorder);
  ASSERT_TRUE(copied.ok()) << copied.error().text();
  EXPECT_EQ(read_file(install("qelvo-launcher.exe")), "new launcher");
  EXPECT_EQ(read_file(install("qelvo-launcher-updater.exe")), "new updater");
  EXPECT_TRUE(is_executable(install("qelvo-launcher.exe")));
  EXPECT_TRUE(is_executable(install("qelvo-launcher-updater.exe")));
  EXPECT_FALSE(exists_no_follow(install(".qelvo-launcher-update.tmp")));
  // Each file passes before, copied and after in that order, and the launcher is finished before
  // the updater begins.
  const std::vector<std::string> expected = {
      "replace:before:qelvo-launcher.exe",         "replace:copied:qelvo-launcher.exe",
      "replace:after:qelvo-launcher.exe",          "replace:before:qelvo-launcher-updater.exe",
      "replace:copied:qelvo-launcher-updater.exe", "replace:after:qelvo-launcher-updater.exe"};
  EXPECT_EQ(recorder.seen, expected);
}

TEST_F(Replacement, BackRemovesAnUpdaterThatDidNotExistBefore) {
  // The missing old updater means that the old side had no such file, so going back has to delete
  // the installed one. The backup copy is removed to agree with that.
  journal_ = make_journal(UpdatePhase::RollingBack, "old launcher", std::nullopt, "new launcher",
                          "new updater");
  ::unlink((backup_dir_path(dir_.path()) + "/qelvo-launcher-updater.exe").c_str());
  write_file(install("qelvo-launcher.exe"), "new launcher", 0755);
  write_file(install("qelvo-launcher-updater.exe"), "new updater", 0755);
  auto copied = copy_managed_files(dir_.path(), journal_.files, true, no_checkpoint, nullptr);
  ASSERT_TRUE(copied.ok()) << copied.error().text();
  EXPECT_EQ(read_file(install("qelvo-launcher.exe")), "old launcher");
  EXPECT_FALSE(exists_no_follow(install("qelvo-launcher-updater.exe")));
  // Already absent: nothing happens.
  EXPECT_TRUE(copy_managed_files(dir_.path(), journal_.files, true, no_checkpoint, nullptr).ok());
}

TEST_F(Replacement, AnAlteredSourceStopsBeforeAnythingChanges) {
  // The altered file is the second one to be replaced. The launcher still being old afterwards
  // shows that all sources are checked before the first replacement.
  write_file(stage_dir_path(dir_.path()) + "/qelvo-launcher-updater.exe", "tampered");
  auto copied = copy_managed_files(dir_.path(), journal_.files, false, no_checkpoint, nullptr);
  ASSERT_FALSE(copied.ok());
  EXPECT_EQ(copied.error().text(), "launcher update file changed: " + stage_dir_path(dir_.path()) +
                                       "/qelvo-launcher-updater.exe");
  EXPECT_EQ(read_file(install("qelvo-launcher.exe")), "old launcher");
}

TEST_F(Replacement, ASourceChangedAfterItsCheckIsCaughtOnTheTemporary) {
  Recorder recorder;
  // At this checkpoint the check of the sources is over but the launcher is not copied yet, so the
  // swapped content reaches the temporary file. The error names that file, and the installed
  // launcher is still old: the copy is checked again before it takes the launcher's place.
  recorder.action = [&](std::string_view checkpoint) {
    if (checkpoint == "replace:before:qelvo-launcher.exe")
      write_file(stage_dir_path(dir_.path()) + "/qelvo-launcher.exe", "swapped in");
  };
  auto copied = copy_managed_files(dir_.path(), journal_.files, false, Recorder::hook, &recorder);
  ASSERT_FALSE(copied.ok());
  EXPECT_EQ(copied.error().text(),
            "launcher update file changed: " + install(".qelvo-launcher-update.tmp"));
  EXPECT_EQ(read_file(install("qelvo-launcher.exe")), "old launcher");
}

TEST_F(Replacement, AFileChangedByAnotherFailsTheFinalCheck) {
  Recorder recorder;
  // The launcher is changed once the last file has been replaced, long after its own turn. Only a
  // closing check over the installed files can notice this.
  recorder.action = [&](std::string_view checkpoint) {
    if (checkpoint == "replace:after:qelvo-launcher-updater.exe")
      write_file(install("qelvo-launcher.exe"), "someone else");
  };
  auto copied = copy_managed_files(dir_.path(), journal_.files, false, Recorder::hook, &recorder);
  ASSERT_FALSE(copied.ok());
  EXPECT_EQ(copied.error().text(),
            "launcher update file changed: " + install("qelvo-launcher.exe"));
}

TEST_F(Replacement, ATargetThatIsADirectoryIsAReplaceError) {
  ::unlink(install("qelvo-launcher-updater.exe").c_str());
  ::mkdir(install("qelvo-launcher-updater.exe").c_str(), 0755);
  auto copied = copy_managed_files(dir_.path(), journal_.files, false, no_checkpoint, nullptr);
  ASSERT_FALSE(copied.ok());
  // A target of the wrong kind has its own message with the reason at the end, unlike the "file
  // changed" error for content that does not match.
  EXPECT_EQ(copied.error().text(), "cannot replace " + install("qelvo-launcher-updater.exe") +
                                       ": expected a regular update file");
  // The launcher before it was already replaced; nothing is undone here.
  EXPECT_EQ(read_file(install("qelvo-launcher.exe")), "new launcher");
}

}  // namespace
}  // namespace qelvo::updater
