/*
 * Runs recover_from_journal and roll_back_update on a temporary install directory whose program
 * files, stage, backup and journal the fixture writes. A test puts the files into a whole, mixed
 * or damaged state, stores a journal in a chosen phase, and then compares the installed bytes and
 * the journal read back from disk with what that phase should lead to. Hooks passed to the
 * recovery either record the checkpoints or end a forked child at one of them, after which the
 * parent runs the recovery again.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "launcher-updater/lib/recovery.hpp"
#include "launcher-updater/tests/support.hpp"

namespace qelvo::updater {
namespace {

using testing::exists_no_follow;
using testing::make_journal;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// The same texts go into the files and into make_journal, so a file matches a side of the journal
// only if its bytes are equal. The interruption test also relies on the "old " and "new "
// prefixes.
constexpr const char* kOldL = "old launcher";
constexpr const char* kOldU = "old updater";
constexpr const char* kNewL = "new launcher";
constexpr const char* kNewU = "new updater";

// Damaged is a file whose content belongs to neither side; Missing is no file at all.
enum class Content { Old, New, Damaged, Missing };

class Recovery : public ::testing::Test {
 protected:
  std::string path(std::string_view name) const { return dir_ / name; }
  std::string stage(std::string_view name) const {
    return stage_dir_path(dir_.path()) + "/" + std::string(name);
  }
  std::string backup(std::string_view name) const {
    return backup_dir_path(dir_.path()) + "/" + std::string(name);
  }
  // The unlink result is ignored, so asking for Missing also works where no file was there.
  static void put(const std::string& file, Content c, const char* old_text, const char* new_text) {
    if (c == Content::Missing) {
      ::unlink(file.c_str());
      return;
    }
    write_file(file, c == Content::Old ? old_text : c == Content::New ? new_text : "damaged", 0755);
  }
  void install(Content launcher, Content updater) {
    put(path("qelvo-launcher.exe"), launcher, kOldL, kNewL);
    put(path("qelvo-launcher-updater.exe"), updater, kOldU, kNewU);
  }
  void set_stage(Content launcher, Content updater) {
    put(stage("qelvo-launcher.exe"), launcher, kOldL, kNewL);
    put(stage("qelvo-launcher-updater.exe"), updater, kOldU, kNewU);
  }
  void set_backup(Content launcher, Content updater) {
    put(backup("qelvo-launcher.exe"), launcher, kOldL, kNewL);
    put(backup("qelvo-launcher-updater.exe"), updater, kOldU, kNewU);
  }
  // Stores the journal on disk and returns the same value for the call under test. The mkdir
  // result is ignored because tests that loop come here again with the state directory already
  // made.
  Journal journal(UpdatePhase phase, std::optional<RecoveryNotice> notice = std::nullopt) {
    Journal j = make_journal(phase, kOldL, kOldU, kNewL, kNewU, notice);
    ::mkdir(state_dir_path(dir_.path()).c_str(), 0755);
    EXPECT_TRUE(write_journal(dir_.path(), j).ok());
    return j;
  }
  // Uses EXPECT because a gtest ASSERT cannot stand in a function that returns a value. If loading
  // fails, an empty Journal is returned instead of dereferencing nothing, and the test goes on as
  // failed.
  Journal on_disk() {
    auto loaded = load_journal(dir_.path(), kUpdateLayout);
    EXPECT_TRUE(loaded.ok() && loaded->has_value());
    return loaded.ok() && loaded->has_value() ? **loaded : Journal{};
  }
  void expect_install(const char* launcher, const char* updater) {
    EXPECT_EQ(read_file(path("qelvo-launcher.exe")), launcher);
    EXPECT_EQ(read_file(path("qelvo-launcher-updater.exe")), updater);
  }

  // gtest builds a new fixture for each test, but the rounds of a loop share this directory, so
  // every round must write again the files it depends on.
  TempDir dir_;
};

// The hook is static so that it fits a plain function pointer; the context pointer must be a
// Recorder that outlives the call. Names are copied into strings, as a string_view does not own
// its text.
struct Recorder {
  std::vector<std::string> seen;
  static void hook(void* context, std::string_view checkpoint) {
    static_cast<Recorder*>(context)->seen.emplace_back(checkpoint);
  }
};

// Row 1: the install already matches the side in force, whatever the phase.
TEST_F(Recovery, AlreadyCompleteInEveryPhase) {
  struct Case {
    UpdatePhase phase;
    std::optional<RecoveryNotice> notice;
    // Picks both the content installed beforehand and the side expected in the journal afterwards.
    bool new_side;
  };
  // The notice is set anew from the side in force: the last row goes in with CompletedNew and must
  // come out with RestoredOld.
  const Case cases[] = {
      {UpdatePhase::Preparing, std::nullopt, false},
      {UpdatePhase::Replacing, std::nullopt, true},
      {UpdatePhase::RestartPending, std::nullopt, true},
      {UpdatePhase::Restarted, std::nullopt, true},
      {UpdatePhase::RollingBack, RecoveryNotice::RestoredOld, false},
      {UpdatePhase::RolledBack, RecoveryNotice::CompletedNew, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(phase_name(c.phase)));
    install(c.new_side ? Content::New : Content::Old, c.new_side ? Content::New : Content::Old);
    set_stage(Content::Damaged, Content::Damaged);  // never consulted
    set_backup(Content::Damaged, Content::Damaged);
    Journal j = journal(c.phase, c.notice);
    Recorder recorder;
    ASSERT_TRUE(recover_from_journal(dir_.path(), j, Recorder::hook, &recorder).ok());
    // The whole list is compared, so a run that passed any further checkpoint would fail here.
    EXPECT_EQ(recorder.seen, std::vector<std::string>{"recovery:alreadyComplete"});
    Journal disk = on_disk();
    // The recovery updates the caller's journal as well as the file. For the first row, j goes in
    // as Preparing, and both must end as RolledBack.
    EXPECT_EQ(disk, j);
    if (c.new_side) {
      EXPECT_EQ(disk.phase, UpdatePhase::RestartPending);
      EXPECT_EQ(disk.notice, RecoveryNotice::CompletedNew);
      expect_install(kNewL, kNewU);
    } else {
      EXPECT_EQ(disk.phase, UpdatePhase::RolledBack);
      EXPECT_EQ(disk.notice, RecoveryNotice::RestoredOld);
      expect_install(kOldL, kOldU);
    }
  }
}

// Row 2: preparing with a changed install file.
TEST_F(Recovery, PreparingWithAChangedInstallIsFileChanged) {
  // The updater matches neither side. The backup is intact, yet the expected result is an error
  // and not a restore, so the damaged file stays as it is.
  install(Content::Old, Content::Damaged);
  set_backup(Content::Old, Content::Old);
  Journal j = journal(UpdatePhase::Preparing);
  const std::string before = read_file(state_dir_path(dir_.path()) + "/transaction.json");
  auto recovered = recover_from_journal(dir_.path(), j, no_checkpoint, nullptr);
  ASSERT_FALSE(recovered.ok());
  EXPECT_EQ(recovered.error().text(), "launcher update file changed: " + dir_.path());
  EXPECT_EQ(read_file(state_dir_path(dir_.path()) + "/transaction.json"), before);
  EXPECT_EQ(read_file(path("qelvo-launcher-updater.exe")), "damaged");
}

// Row 3: forward from stage in the phases of the new side.
TEST_F(Recovery, ForwardCompletionFromStage) {
  for (UpdatePhase phase :
       {UpdatePhase::Replacing, UpdatePhase::RestartPending, UpdatePhase::Restarted}) {
    SCOPED_TRACE(std::string(phase_name(phase)));
    // This is the state between two replacements: the launcher is already new, the updater still
    // old. As neither side is whole, the already-complete case cannot apply.
    install(Content::New, Content::Old);
    set_stage(Content::New, Content::New);
    // The backup is good too, which shows that in these phases an intact stage is preferred to it.
    set_backup(Content::Old, Content::Old);
    Journal j = journal(phase);
    Recorder recorder;
    ASSERT_TRUE(recover_from_journal(dir_.path(), j, Recorder::hook, &recorder).ok());
    expect_install(kNewL, kNewU);
    Journal disk = on_disk();
    EXPECT_EQ(disk.phase, UpdatePhase::RestartPending);
    EXPECT_EQ(disk.notice, RecoveryNotice::CompletedNew);
    // Must stop the test on an empty list, since front() and back() are undefined there.
    ASSERT_FALSE(recorder.seen.empty());
    EXPECT_EQ(recorder.seen.front(), "recovery:selected");
    EXPECT_EQ(recorder.seen.back(), "recovery:complete");
  }
}

// Row 4: back from backup when the stage does not match or is not consulted.
TEST_F(Recovery, BackFromBackup) {
  struct Case {
    UpdatePhase phase;
    // Content of the staged updater only; the staged launcher is new in every row, so one bad file
    // is enough to rule out the stage.
    Content stage;
  };
  const Case cases[] = {
      {UpdatePhase::Replacing, Content::Damaged},
      {UpdatePhase::RestartPending, Content::Missing},
      {UpdatePhase::Restarted, Content::Damaged},
      {UpdatePhase::RollingBack, Content::New},  // an intact stage is not consulted
      {UpdatePhase::RolledBack, Content::New},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(phase_name(c.phase)));
    install(Content::New, Content::Old);
    set_stage(Content::New, c.stage);
    set_backup(Content::Old, Content::Old);
    Journal j = journal(c.phase);
    ASSERT_TRUE(recover_from_journal(dir_.path(), j, no_checkpoint, nullptr).ok());
    expect_install(kOldL, kOldU);
    Journal disk = on_disk();
    EXPECT_EQ(disk.phase, UpdatePhase::RolledBack);
    EXPECT_EQ(disk.notice, RecoveryNotice::RestoredOld);
  }
}

// Row 5: neither stage nor backup matches.
TEST_F(Recovery, NeitherSourceMatchesReportsTheBackupAndChangesNothing) {
  for (UpdatePhase phase : {UpdatePhase::Replacing, UpdatePhase::RollingBack}) {
    SCOPED_TRACE(std::string(phase_name(phase)));
    install(Content::New, Content::Old);
    // Stage and backup each hold one good and one damaged file. Neither is usable as a whole, and
    // the good halves must not be combined.
    set_stage(Content::Damaged, Content::New);
    set_backup(Content::Old, Content::Damaged);
    Journal j = journal(phase);
    const std::string before = read_file(state_dir_path(dir_.path()) + "/transaction.json");
    auto recovered = recover_from_journal(dir_.path(), j, no_checkpoint, nullptr);
    ASSERT_FALSE(recovered.ok());
    EXPECT_EQ(recovered.error().text(),
              "launcher update file changed: " + backup("qelvo-launcher-updater.exe"));
    EXPECT_EQ(read_file(state_dir_path(dir_.path()) + "/transaction.json"), before);
    expect_install(kNewL, kOldU);
  }
}

// The first run completes forward from the stage. The second starts from the journal that run
// left, with both files already new, and must store an equal one. It gets its own copy, because
// the call may change its argument and first is needed for the comparison.
TEST_F(Recovery, RepeatingAFinishedRecoveryOnlyRewritesTheSameState) {
  install(Content::New, Content::Old);
  set_stage(Content::New, Content::New);
  Journal j = journal(UpdatePhase::Replacing);
  ASSERT_TRUE(recover_from_journal(dir_.path(), j, no_checkpoint, nullptr).ok());
  Journal first = on_disk();
  Journal again = first;
  ASSERT_TRUE(recover_from_journal(dir_.path(), again, no_checkpoint, nullptr).ok());
  EXPECT_EQ(on_disk(), first);
}

// No stage is set up, so the old updater and launcher are expected from the backup alone, even
// though the phase is Replacing.
TEST_F(Recovery, RollBackRestoresTheOldSide) {
  install(Content::New, Content::Old);
  set_backup(Content::Old, Content::Old);
  Journal j = journal(UpdatePhase::Replacing);
  ASSERT_TRUE(roll_back_update(dir_.path(), j).ok());
  expect_install(kOldL, kOldU);
  EXPECT_EQ(on_disk().phase, UpdatePhase::RolledBack);
  EXPECT_EQ(on_disk().notice, RecoveryNotice::RestoredOld);
}

TEST_F(Recovery, RollBackWithADamagedBackupTouchesNothing) {
  install(Content::New, Content::Old);
  set_backup(Content::Damaged, Content::Old);
  Journal j = journal(UpdatePhase::Replacing);
  auto rolled = roll_back_update(dir_.path(), j);
  ASSERT_FALSE(rolled.ok());
  EXPECT_EQ(rolled.error().text(), "launcher update file changed: " + backup("qelvo-launcher.exe"));
  // The phase on disk is still Replacing, so a rollback that cannot be carried out is not recorded
  // as begun.
  EXPECT_EQ(on_disk().phase, UpdatePhase::Replacing);
}

// A recovery killed at any of its checkpoints, run again, reaches the same end state.
TEST_F(Recovery, InterruptedRecoveryRunAgainReachesTheSameEnd) {
  // Counts checkpoints and ends the process at the chosen one. _exit runs no destructors or exit
  // handlers, so the child leaves the shared directory to the parent exactly as it stood.
  struct Killer {
    int at;
    int seen = 0;
    static void hook(void* context, std::string_view) {
      auto* self = static_cast<Killer*>(context);
      if (++self->seen == self->at) ::_exit(0);
    }
  };
  for (bool forward : {true, false}) {
    // If the run passes fewer checkpoints than this number, the child finishes the recovery and
    // leaves through its own _exit; the parent then repeats a completed recovery.
    for (int at = 1; at <= 9; ++at) {
      SCOPED_TRACE((forward ? "forward, checkpoint " : "back, checkpoint ") + std::to_string(at));
      install(Content::New, Content::Old);
      // A damaged staged updater is what turns the second half of the rounds back to the backup.
      set_stage(Content::New, forward ? Content::New : Content::Damaged);
      set_backup(Content::Old, Content::Old);
      journal(UpdatePhase::Replacing);
      pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        Journal j = make_journal(UpdatePhase::Replacing, kOldL, kOldU, kNewL, kNewU);
        Killer killer{at};
        (void)recover_from_journal(dir_.path(), j, Killer::hook, &killer);
        ::_exit(0);
      }
      int status = 0;
      // The child must be gone before the files are read, or the parent would look at them during
      // a copy.
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      // Whatever the interrupted run left, each file is wholly old or wholly new.
      for (const char* name : {"qelvo-launcher.exe", "qelvo-launcher-updater.exe"}) {
        std::string content = read_file(path(name));
        // Searching backwards from position 0 can match only at the start, so this tests the
        // prefix.
        EXPECT_TRUE(content.rfind("old ", 0) == 0 || content.rfind("new ", 0) == 0) << content;
      }
      // The child may have stored a later phase before it ended, so the second run starts from the
      // journal on disk, as a new process would.
      auto loaded = load_journal(dir_.path(), kUpdateLayout);
      ASSERT_TRUE(loaded.ok() && loaded->has_value());
      Journal j = **loaded;
      ASSERT_TRUE(recover_from_journal(dir_.path(), j, no_checkpoint, nullptr).ok());
      if (forward) {
        expect_install(kNewL, kNewU);
        EXPECT_EQ(on_disk().phase, UpdatePhase::RestartPending);
      } else {
        expect_install(kOldL, kOldU);
        EXPECT_EQ(on_disk().phase, UpdatePhase::RolledBack);
      }
    }
  }
}

}  // namespace
}  // namespace qelvo::updater
