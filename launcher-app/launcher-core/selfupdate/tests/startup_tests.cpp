// Start-up: the recovery of an interrupted update from crafted journals (decided by the journal
// library's rules), the held update lock, the updater's error report, the working-folder clean-up
// and the first launcher-update state.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "launcher-core/selfupdate/error_report.hpp"
#include "launcher-core/selfupdate/startup.hpp"
#include "launcher-core/selfupdate/updater_copy.hpp"
#include "launcher-core/selfupdate/updater_copy_test_hooks.hpp"
#include "launcher-core/selfupdate/work_dir_cleanup.hpp"
#include "launcher-updater/lib/journal.hpp"
#include "platform/os/fault_injection.hpp"
#include "support.hpp"

namespace qelvo::selfupdate {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using updater::Journal;
using updater::JournalFile;
using updater::RecoveryNotice;
using updater::UpdatePhase;
using Outcome = StartupRecoveryOutcome;

// Passed to every recovery and clean-up call in these tests, so a lock that stays held fails a
// test after some tens of milliseconds instead of a longer wait.
const updater::RetryPolicy kShortRetry{3, std::chrono::milliseconds(10)};

// Computed from the string in memory, never from a file on disk, so a journal can describe
// contents that differ from what a test puts in the install, stage or backup folder.
updater::Fingerprint fingerprint(const std::string& content) {
  return updater::Fingerprint{content.size(), sha256_hex_of(content)};
}

// Whether someone holds the install directory's update lock.
bool lock_is_held(const std::string& install_dir) {
  const std::string path = install_dir + "/.qelvo-launcher-update.lock";
  // Opened without O_CREAT, so the probe leaves no lock file behind; a missing file counts as not
  // held.
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  // An flock belongs to the open file description, not to the process, so this second descriptor
  // conflicts even with a lock this very test process holds. If the probe does get the lock,
  // closing the descriptor gives it up again.
  const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
  ::close(fd);
  return held;
}

// An install folder with the old or new launcher and updater, a state folder with stage and backup,
// and the launcher's data folder.
class Interrupted : public ::testing::Test {
 protected:
  void SetUp() override {
    stand_in_ = read_file(QELVO_STAND_IN_LAUNCHER_EXE);
    old_launcher_ = "old launcher";
    new_launcher_ = "new launcher";
    old_updater_ = stand_in_ + "\nold updater\n";
    new_updater_ = stand_in_ + "\nnew updater\n";
    // The record path reaches the started updater copy through the environment, which a child
    // process inherits. It has to be set before a test calls recover().
    record_path_ = data_ / "stand-in-record.txt";
    ::setenv("QELVO_STAND_IN_RECORD", record_path_.c_str(), 1);
  }
  // The variable is process-wide, so it is removed here to keep a later test from recording into
  // this test's folder.
  void TearDown() override { ::unsetenv("QELVO_STAND_IN_RECORD"); }

  // The update state and the lock file live in the install folder, while updater copies, archives
  // and the error report live in the working folder under the data folder. Recovery takes both
  // roots separately.
  std::string state_dir() const { return install_ / ".qelvo-launcher-update"; }
  std::string work_dir() const { return update_work_dir(data_.path()); }

  // Each file entry pairs the old fingerprint with the new one, in that order. These fingerprints
  // stay correct even when a test lays out a mixed install or damages a copy, and that difference
  // is what recovery has to detect.
  Journal journal(UpdatePhase phase, std::optional<RecoveryNotice> notice = std::nullopt) const {
    Journal j;
    j.platform = std::string(updater::kUpdateLayout.platform);
    j.phase = phase;
    j.files = {
        JournalFile{"qelvo-launcher.exe", fingerprint(old_launcher_), fingerprint(new_launcher_)},
        JournalFile{"qelvo-launcher-updater.exe", fingerprint(old_updater_),
                    fingerprint(new_updater_)}};
    j.notice = notice;
    return j;
  }

  // The install files, stage, backup and journal of an update in `phase`.
  void lay_out(const Journal& j, const std::string& launcher, const std::string& updater_file) {
    // Only the two installed files are chosen by the caller. Stage gets the new pair and backup
    // the old pair, so a test that needs a damaged copy overwrites it after this call.
    write_file(install_ / "qelvo-launcher.exe", launcher, 0755);
    write_file(install_ / "qelvo-launcher-updater.exe", updater_file, 0755);
    write_file(state_dir() + "/stage/qelvo-launcher.exe", new_launcher_, 0755);
    write_file(state_dir() + "/stage/qelvo-launcher-updater.exe", new_updater_, 0755);
    write_file(state_dir() + "/backup/qelvo-launcher.exe", old_launcher_, 0755);
    write_file(state_dir() + "/backup/qelvo-launcher-updater.exe", old_updater_, 0755);
    // A leftover partial file beside the state folder; the settled cases check that recovery
    // removes it as well.
    write_file(install_ / ".qelvo-launcher-update.tmp", "partial", 0600);
    // A fatal assertion returns only from this helper, not from the calling test, so a failed
    // journal write is reported here and the test still runs on.
    ASSERT_TRUE(updater::write_journal(install_.path(), j).ok());
  }

  // The returned outcome owns the update lock on success. Keep it in scope while checking the
  // lock, and let it go before the next recovery on the same folder.
  Result<Outcome, updater::UpdaterError> recover() {
    return recover_interrupted_launcher_update(install_.path(), work_dir(), kShortRetry);
  }

  // Every load failure becomes an empty result, so a test that finds a value also knows the
  // journal was readable under this platform's layout.
  std::optional<Journal> journal_on_disk() const {
    auto loaded = updater::load_journal(install_.path(), updater::kUpdateLayout);
    if (!loaded) return std::nullopt;
    return *loaded;
  }

  TempDir install_;
  TempDir data_;
  std::string stand_in_, old_launcher_, new_launcher_, old_updater_, new_updater_, record_path_;
};

TEST_F(Interrupted, NothingThereHoldsTheLockAndReportsNothing) {
  auto outcome = recover();
  ASSERT_TRUE(outcome.ok()) << outcome.error().text();
  EXPECT_EQ(outcome->kind, Outcome::Kind::NothingToReport);
  EXPECT_TRUE(lock_is_held(install_.path()));
  outcome->lock.release();
  EXPECT_FALSE(lock_is_held(install_.path()));
  // Releasing the lock leaves its file in place. Deleting a file used with flock could let two
  // processes each lock a different file under the same name.
  EXPECT_TRUE(exists_no_follow(install_ / ".qelvo-launcher-update.lock"));
}

// In these cases both installed files already belong to one version, so recovery finishes by
// itself without starting an updater.
TEST_F(Interrupted, SettledJournalsAreRemovedWithTheirNotice) {
  struct Case {
    UpdatePhase phase;
    std::optional<RecoveryNotice> notice;
    bool files_new;
    // What the user is told; an empty value means the outcome kind must be NothingToReport.
    std::optional<std::string> text;
  };
  // The installed files matter as much as the phase. Replacing with both new files in place is
  // settled as completed even though the journal holds no notice, and RollingBack with both old
  // files is settled as restored. Only Restarted, where the new launcher was already started
  // again, is silent.
  const Case cases[] = {
      {UpdatePhase::Restarted, std::nullopt, true, std::nullopt},
      {UpdatePhase::RestartPending, std::nullopt, true, std::string(kCompletedNewNotice)},
      {UpdatePhase::Replacing, std::nullopt, true, std::string(kCompletedNewNotice)},
      {UpdatePhase::RestartPending, RecoveryNotice::CompletedNew, true,
       std::string(kCompletedNewNotice)},
      {UpdatePhase::RolledBack, RecoveryNotice::RestoredOld, false,
       std::string(kRestoredOldNotice)},
      {UpdatePhase::Preparing, std::nullopt, false, std::string(kRestoredOldNotice)},
      {UpdatePhase::RollingBack, std::nullopt, false, std::string(kRestoredOldNotice)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(updater::phase_name(c.phase)));
    // Both files come from the same version here; a mix of new launcher and old updater would need
    // the recovery updater instead.
    lay_out(journal(c.phase, c.notice), c.files_new ? new_launcher_ : old_launcher_,
            c.files_new ? new_updater_ : old_updater_);
    auto outcome = recover();
    ASSERT_TRUE(outcome.ok()) << outcome.error().text();
    EXPECT_EQ(outcome->kind, c.text ? Outcome::Kind::Notice : Outcome::Kind::NothingToReport);
    EXPECT_EQ(outcome->notice, c.text);
    EXPECT_FALSE(exists_no_follow(state_dir()));
    EXPECT_FALSE(exists_no_follow(install_ / ".qelvo-launcher-update.tmp"));
    // The lock is still held after the state is cleaned up. The outcome goes out of scope at the
    // end of each pass, which frees the lock for the next case.
    EXPECT_TRUE(lock_is_held(install_.path()));
  }
}

TEST_F(Interrupted, StateFolderWithoutJournalIsCleanedUp) {
  write_file(state_dir() + "/stage/qelvo-launcher.exe", "x");
  auto outcome = recover();
  ASSERT_TRUE(outcome.ok()) << outcome.error().text();
  // With no journal there is no telling which version the leftovers belong to, so the notice
  // speaks of a clean-up and not of a completed or restored update.
  EXPECT_EQ(outcome->notice, std::string(kCleanedUpNotice));
  EXPECT_FALSE(exists_no_follow(state_dir()));
}

TEST_F(Interrupted, StaleStateFolderNestedBeyondAnyPathIsRemoved) {
  // 100 levels of 50-character names below the state folder: deeper than the old removal's limit
  // of 64 and longer than any path the system accepts (PATH_MAX). Every start used to fail here
  // with "launcher update state access failed: Too many levels of symbolic links (os error 40)".
  const std::string name = "stage-" + std::string(44, 's');
  ASSERT_EQ(::mkdir(state_dir().c_str(), 0700), 0);
  int level = ::open(state_dir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(level, 0);
  // Each level is made relative to its open parent, because the full path would be 100 * 51 = 5100
  // bytes, beyond the 4096 of PATH_MAX on Linux. Closing the parent once the child is open keeps a
  // single descriptor in use at any depth.
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(::mkdirat(level, name.c_str(), 0700), 0);
    int next = ::openat(level, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(level);
    ASSERT_GE(next, 0);
    level = next;
  }
  // A file at the very bottom makes the removal reach the deepest level and unlink something
  // there, not just remove empty folders.
  int file = ::openat(level, "qelvo-launcher.exe", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(file, 0);
  ::close(file);
  ::close(level);

  auto outcome = recover();
  ASSERT_TRUE(outcome.ok()) << outcome.error().text();
  EXPECT_EQ(outcome->notice, std::string(kCleanedUpNotice));
  EXPECT_FALSE(exists_no_follow(state_dir()));
}

TEST_F(Interrupted, MismatchInPreparingIsAnErrorAndReleasesTheLock) {
  // During Preparing no installed file should have been replaced yet, so a new launcher at this
  // phase contradicts the journal. Recovery must not guess a direction from it.
  lay_out(journal(UpdatePhase::Preparing), new_launcher_, old_updater_);
  auto outcome = recover();
  ASSERT_FALSE(outcome.ok());
  // The error names the install folder, not the single file that differs.
  EXPECT_EQ(outcome.error().text(), "launcher update file changed: " + install_.path());
  EXPECT_FALSE(lock_is_held(install_.path()));
  // The stage, backup and journal survive the error, so nothing that could still repair the
  // install is lost.
  EXPECT_TRUE(exists_no_follow(state_dir()));
}

TEST_F(Interrupted, HalfReplacedInstallIsFinishedFromStage) {
  // The launcher is already replaced and the updater is not. The stage is intact, so recovery goes
  // forward to the new version.
  lay_out(journal(UpdatePhase::Replacing), new_launcher_, old_updater_);
  // Reached through a link: the updater is given the canonical folder.
  const std::string link = data_ / "install-link";
  ASSERT_EQ(::symlink(install_.path().c_str(), link.c_str()), 0);
  auto outcome = recover_interrupted_launcher_update(link, work_dir(), kShortRetry);
  ASSERT_TRUE(outcome.ok()) << outcome.error().text();
  EXPECT_EQ(outcome->kind, Outcome::Kind::RecoveryUpdaterStarted);
  EXPECT_TRUE(lock_is_held(install_.path()));

  auto rewritten = journal_on_disk();
  ASSERT_TRUE(rewritten.has_value());
  EXPECT_EQ(rewritten->phase, UpdatePhase::Replacing);
  // The journal is rewritten with the notice before the updater finishes the work; a later start
  // then finds a RestartPending or similar journal that already says what to report.
  EXPECT_EQ(rewritten->notice, RecoveryNotice::CompletedNew);
  // The copy's name carries the process id of the launcher that made it, here the test process.
  const std::string copy = work_dir() + "/" + recovery_updater_name(::getpid());
  // Going forward runs the staged new updater. It runs from a copy in the working folder, so the
  // installed updater file can be replaced meanwhile.
  EXPECT_EQ(read_file(copy), new_updater_);
  struct stat st {};
  ASSERT_EQ(::stat(copy.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0111, 0111u);

  const StandInStart started = first_stand_in_start(record_path_);
  EXPECT_EQ(started.cwd, install_.path());
  // The install folder and launcher path are the real ones although recovery was called through
  // the link. The parent pid is this process, the one that called recovery.
  EXPECT_EQ(started.args, (std::vector<std::string>{"--recover", "--install-dir", install_.path(),
                                                    "--launcher", install_ / "qelvo-launcher.exe",
                                                    "--error-file", work_dir() + "/last-error.txt",
                                                    "--parent-pid", std::to_string(::getpid())}));
}

TEST_F(Interrupted, DamagedStageIsRolledBackFromBackup) {
  lay_out(journal(UpdatePhase::RestartPending), new_launcher_, old_updater_);
  // One damaged staged file is enough to give up on the new version: its fingerprint no longer
  // matches the journal, while both backup files still do.
  write_file(state_dir() + "/stage/qelvo-launcher-updater.exe", "damaged", 0755);
  auto outcome = recover();
  ASSERT_TRUE(outcome.ok()) << outcome.error().text();
  EXPECT_EQ(outcome->kind, Outcome::Kind::RecoveryUpdaterStarted);
  auto rewritten = journal_on_disk();
  ASSERT_TRUE(rewritten.has_value());
  EXPECT_EQ(rewritten->phase, UpdatePhase::RollingBack);
  EXPECT_EQ(rewritten->notice, RecoveryNotice::RestoredOld);
  // Rolling back uses the old updater from the backup, since the staged one is the damaged file.
  EXPECT_EQ(read_file(work_dir() + "/" + recovery_updater_name(::getpid())), old_updater_);
  EXPECT_EQ(wait_for_stand_in(record_path_), 1u);
}

TEST_F(Interrupted, NeitherCopyIntactIsTheBackupError) {
  // The launcher's staged and backup copies are both damaged below. The installed launcher is
  // already the new one, yet the unfinished update still cannot go either way.
  lay_out(journal(UpdatePhase::Replacing), new_launcher_, old_updater_);
  write_file(state_dir() + "/stage/qelvo-launcher.exe", "damaged", 0755);
  write_file(state_dir() + "/backup/qelvo-launcher.exe", "damaged", 0755);
  auto outcome = recover();
  ASSERT_FALSE(outcome.ok());
  // The backup is the last resort, so the error names the backup copy and not the staged one.
  EXPECT_EQ(outcome.error().text(),
            "launcher update file changed: " + state_dir() + "/backup/qelvo-launcher.exe");
  EXPECT_FALSE(lock_is_held(install_.path()));
}

// The recovery updater's copy is read again once it is closed and must still match its source: a
// copy changed after it was written (another byte, one byte more, its execute bits gone) is never
// started; start-up fails with the state-access error and the lock is released. The same recovery
// then starts its copy once.
TEST_F(Interrupted, ACopyChangedAfterItWasWrittenIsNeverStarted) {
#ifndef QELVO_TEST_HOOKS
  GTEST_SKIP() << "fault points are compiled only into test builds";
#else
  for (std::string_view fault :
       {updater_copy_test_hooks::kRewrittenFault, updater_copy_test_hooks::kExtendedFault,
        updater_copy_test_hooks::kNotExecutableFault}) {
    SCOPED_TRACE(fault);
    // Laid out anew on each pass, so every fault meets the same half-replaced install whatever the
    // previous failed recovery left behind.
    lay_out(journal(UpdatePhase::Replacing), new_launcher_, old_updater_);
    platform::fault_arm_named(fault);
    auto outcome = recover();
    // Disarmed before the assertions, because a fatal one leaves the test at once and the fault
    // could then reach later recoveries.
    platform::fault_arm_named("");
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error().text(),
              "launcher update state access failed: the copied launcher updater does not match "
              "its source");
    EXPECT_FALSE(lock_is_held(install_.path()));
  }
  lay_out(journal(UpdatePhase::Replacing), new_launcher_, old_updater_);
  auto outcome = recover();
  ASSERT_TRUE(outcome.ok()) << outcome.error().text();
  EXPECT_EQ(outcome->kind, Outcome::Kind::RecoveryUpdaterStarted);
  // All four recoveries share one record file, so a count of one also proves that none of the
  // three changed copies ran.
  EXPECT_EQ(wait_for_stand_in(record_path_), 1u);
  EXPECT_EQ(first_stand_in_start(record_path_).args.front(), "--recover");
#endif
}

TEST_F(Interrupted, LockHeldByAnUpdaterFailsAfterTheRetries) {
  const std::string path = install_ / ".qelvo-launcher-update.lock";
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  // Taken through a separate open file description, which blocks recovery just as another process
  // would. The descriptor is closed only after recover() returns, so the retries meet the lock
  // every time.
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  auto outcome = recover();
  ::close(fd);
  ASSERT_FALSE(outcome.ok());
  // On Linux, error 11 is what a non-blocking flock returns when the lock is taken; the last
  // attempt's error is passed on as a state-access failure.
  EXPECT_EQ(outcome.error().text(),
            "launcher update state access failed: Resource temporarily unavailable (os error 11)");
}

TEST_F(Interrupted, MissingInstallFolder) {
  // A missing install folder has its own error kind, distinct from the state-access failures
  // above.
  auto outcome = recover_interrupted_launcher_update(install_ / "gone", work_dir(), kShortRetry);
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error().kind(), updater::UpdaterError::Kind::InstallDirectory);
}

TEST(ErrorReport, ReadAsTheLauncherShowsIt) {
  struct Case {
    std::string content;
    std::optional<std::string> shown;
  };
  // Trailing line breaks are cut, a byte that is not valid UTF-8 becomes U+FFFD, and a report of
  // only white space counts as none. For the size limit, 16383 characters plus the newline make
  // 16384 bytes and are shown in full, while 16385 bytes are replaced by a fixed text.
  const Case cases[] = {
      {"cannot restart the launcher: denied\r\n", "cannot restart the launcher: denied"},
      {"bad \xff byte\n", "bad \xef\xbf\xbd byte"},
      {"  \n \n", std::nullopt},
      {"", std::nullopt},
      {std::string(16383, 'x') + "\n", std::string(16383, 'x')},
      {std::string(16385, 'x'), std::string(kErrorReportTooLarge)},
  };
  for (const Case& c : cases) {
    TempDir work;
    write_file(work / "last-error.txt", c.content);
    EXPECT_EQ(read_updater_error_report(work.path()), c.shown) << c.content.size();
    // Reading leaves the report in place; removing it is a separate step, done by
    // discard_updater_error_report.
    EXPECT_TRUE(exists_no_follow(work / "last-error.txt"));
  }
  TempDir work;
  EXPECT_EQ(read_updater_error_report(work / "missing"), std::nullopt);
  // A folder at the report's name reads as no report, not as an error.
  ASSERT_EQ(::mkdir((work / "last-error.txt").c_str(), 0700), 0);
  EXPECT_EQ(read_updater_error_report(work.path()), std::nullopt);
}

// Whatever stands at the report's name, a folder aside, goes with the report, so the next start's
// clean-up finds nothing to stop at; a link goes without its target.
TEST(UpdaterErrorReport, TheReportsNameIsFreedForTheNextStart) {
  enum class Kind { File, Link, DanglingLink, Fifo, Folder };
  const Kind kinds[] = {Kind::File, Kind::Link, Kind::DanglingLink, Kind::Fifo, Kind::Folder};
  for (const Kind kind : kinds) {
    TempDir work;
    TempDir other;
    // The link's target sits in another folder, so its content shows whether the discard followed
    // the link.
    write_file(other / "target", "kept");
    const std::string report = work / "last-error.txt";
    switch (kind) {
      case Kind::File:
        write_file(report, "cannot restart the launcher");
        break;
      case Kind::Link:
        ASSERT_EQ(::symlink((other / "target").c_str(), report.c_str()), 0);
        break;
      case Kind::DanglingLink:
        ASSERT_EQ(::symlink((other / "missing").c_str(), report.c_str()), 0);
        break;
      case Kind::Fifo:
        // A plain open of a FIFO for reading waits for a writer, so a discard that opened the
        // report that way would hang here.
        ASSERT_EQ(::mkfifo(report.c_str(), 0600), 0);
        break;
      case Kind::Folder:
        ASSERT_EQ(::mkdir(report.c_str(), 0700), 0);
        break;
    }
    discard_updater_error_report(work.path());
    EXPECT_EQ(exists_no_follow(report), kind == Kind::Folder) << static_cast<int>(kind);
    EXPECT_EQ(read_file(other / "target"), "kept");
    // The clean-up refuses a matching name that is not a regular file. It therefore succeeds for
    // the links and the FIFO only because the discard removed them first, and still stops at the
    // folder.
    EXPECT_EQ(clean_launcher_update_directory(work.path(), kShortRetry).ok(), kind != Kind::Folder)
        << static_cast<int>(kind);
  }
}

// A working folder that cannot be opened holds no report: the discard leaves the path as it found
// it (creates no folder, replaces no file) and fails nothing.
TEST(UpdaterErrorReport, AWorkFolderThatCannotBeOpenedIsLeftAsItWas) {
  TempDir root;
  write_file(root / "file", "kept");
  EXPECT_NO_THROW(discard_updater_error_report(root / "missing/work"));
  EXPECT_FALSE(exists_no_follow(root / "missing"));
  EXPECT_NO_THROW(discard_updater_error_report(root / "file"));
  EXPECT_EQ(read_file(root / "file"), "kept");
  // Here a regular file stands where a parent folder is needed, a different failure from the
  // missing parent and from the file used directly as the working folder.
  EXPECT_NO_THROW(discard_updater_error_report(root / "file/work"));
  EXPECT_EQ(read_file(root / "file"), "kept");
}

TEST(WorkDirCleanup, RemovesExactlyTheNamedFiles) {
  TempDir work;
  // Updater copies are matched with a numeric ending, with or without .exe; archives need a number
  // in front and may end in .part; archive copies need exactly 32 lowercase hexadecimal digits.
  const std::vector<std::string> removed = {"qelvo-launcher-updater-7-4412.exe",
                                            "qelvo-launcher-updater-recovery-4412.exe",
                                            "qelvo-launcher-updater-12",
                                            "7-qelvo-launcher-windows-i686.zip",
                                            "7-qelvo-launcher-windows-i686.zip.part",
                                            "12-qelvo-launcher-linux-x86_64.tar.gz",
                                            "last-error.txt",
                                            ".archive-copy-0123456789abcdef0123456789abcdef"};
  // Near misses, each off by a small detail: no number, letters for digits, a changed prefix,
  // another case, a doubled .part. The archive-copy names have 31 digits, 33 digits, capitals, a
  // g, an added ending and no leading dot. One updater name is not valid UTF-8 and must be passed
  // over without an error.
  const std::vector<std::string> kept = {"qelvo-launcher-updater.exe",
                                         "qelvo-launcher-updater-recovery-.exe",
                                         "qelvo-launcher-updater-abc.exe",
                                         "x7-qelvo-launcher-windows-i686.zip",
                                         "7-qelvo-launcher-windows-i686.ZIP",
                                         "notes.txt",
                                         "7-qelvo-launcher-windows-i686.zip.part.part",
                                         "qelvo-launcher-updater-\xff.exe",
                                         ".archive-copy-0123456789abcdef0123456789abcde",
                                         ".archive-copy-0123456789abcdef0123456789abcdef0",
                                         ".archive-copy-0123456789ABCDEF0123456789abcdef",
                                         ".archive-copy-0123456789abcdef0123456789abcdeg",
                                         ".archive-copy-0123456789abcdef0123456789abcdef.zip",
                                         "archive-copy-0123456789abcdef0123456789abcdef"};
  for (const auto& name : removed) write_file(work / name, "x");
  for (const auto& name : kept) write_file(work / name, "x");
  ASSERT_TRUE(clean_launcher_update_directory(work.path(), kShortRetry).ok());
  for (const auto& name : removed) EXPECT_FALSE(exists_no_follow(work / name)) << name;
  for (const auto& name : kept) EXPECT_TRUE(exists_no_follow(work / name)) << name;
  // A working folder that does not exist yet counts as already cleaned.
  EXPECT_TRUE(clean_launcher_update_directory(work / "missing", kShortRetry).ok());
}

TEST(WorkDirCleanup, MatchingFolderOrLinkStopsIt) {
  TempDir work;
  ASSERT_EQ(::mkdir((work / "last-error.txt").c_str(), 0700), 0);
  // A matching name is not enough for deletion: an entry that is not a regular file makes the
  // whole clean-up fail.
  auto cleaned = clean_launcher_update_directory(work.path(), kShortRetry);
  ASSERT_FALSE(cleaned.ok());
  EXPECT_EQ(cleaned.error().text(),
            "launcher update state access failed: expected a regular update file");

  TempDir other;
  write_file(other / "target", "kept");
  ASSERT_EQ(::rmdir((work / "last-error.txt").c_str()), 0);
  ASSERT_EQ(::symlink((other / "target").c_str(), (work / "last-error.txt").c_str()), 0);
  // The link points to a regular file, so this fails only if the clean-up examines the link
  // itself.
  EXPECT_FALSE(clean_launcher_update_directory(work.path(), kShortRetry).ok());
  EXPECT_EQ(read_file(other / "target"), "kept");
}

TEST(LauncherUpdateStartup, ReportIsShownOnceAndWinsOverANotice) {
  TempDir install;
  TempDir data;
  // A stale state folder without a journal gives a notice; the report wins.
  write_file(install / ".qelvo-launcher-update/stage/x", "x");
  write_file(updater_error_file(data.path()), "cannot replace qelvo-launcher.exe: denied\n");
  write_file(update_work_dir(data.path()) + "/3-qelvo-launcher-windows-i686.zip", "zip");
  {
    // The result lives in its own block because it holds the update lock; leaving the block frees
    // it for the second run.
    auto first =
        run_launcher_update_startup(install.path(), data.path(), "0.3.20", true, kShortRetry);
    ASSERT_TRUE(first.ok()) << first.error().text();
    EXPECT_FALSE(first->recovery_updater_started);
    // The recovery notice is still returned, but the initial state carries the report, shortened
    // by its line break.
    EXPECT_EQ(first->notice, std::string(kCleanedUpNotice));
    EXPECT_EQ(first->initial_state, LauncherUpdateState::update_failed(
                                        "0.3.20", "cannot replace qelvo-launcher.exe: denied"));
    // The report is gone once it has been turned into the state, which is why the second run
    // starts idle.
    EXPECT_FALSE(exists_no_follow(updater_error_file(data.path())));
    EXPECT_FALSE(
        exists_no_follow(update_work_dir(data.path()) + "/3-qelvo-launcher-windows-i686.zip"));
  }
  auto second =
      run_launcher_update_startup(install.path(), data.path(), "0.3.20", true, kShortRetry);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->initial_state, LauncherUpdateState::idle("0.3.20"));
  // This run must fail while the second result is alive: even a launcher whose updates are
  // disabled takes the lock first.
  auto without_key =
      run_launcher_update_startup(install.path(), data.path(), "0.3.20", false, kShortRetry);
  ASSERT_FALSE(without_key.ok()) << "the second run still holds the lock";
  second->lock.release();
  without_key =
      run_launcher_update_startup(install.path(), data.path(), "0.3.20", false, kShortRetry);
  ASSERT_TRUE(without_key.ok());
  // With the flag false the state is disabled, though recovery and clean-up have run without
  // error.
  EXPECT_EQ(without_key->initial_state, LauncherUpdateState::disabled("0.3.20"));
}

}  // namespace
}  // namespace qelvo::selfupdate
