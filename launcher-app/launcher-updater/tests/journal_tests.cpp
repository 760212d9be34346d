/*
 * Exercises the update journal in three layers: its JSON text, the layout rules for a parsed
 * record, and its storage in a state directory under the install directory. The text helpers
 * assemble JSON by hand, so malformed records can be expressed that the writer wouldn't produce.
 * Parsing refuses bad structure, and validation then refuses well-formed records that break the
 * layout. The file tests use real directories, links and oversized files in a fresh temporary
 * directory, and check what is left on disk after success and failure. Writing needs the state
 * directory to exist already, so most of them create it first.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "launcher-updater/lib/file_ops.hpp"
#include "launcher-updater/lib/journal.hpp"
#include "launcher-updater/tests/support.hpp"

namespace qelvo::updater {
namespace {

using testing::exists_no_follow;
using testing::make_journal;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Two distinct digests in the accepted form: 64 lower-case hexadecimal characters.
const std::string kA(64, 'a');
const std::string kB(64, 'b');

// The two fingerprints are inserted as raw JSON, so the word null gives a real JSON null and fp()
// gives an object. Nothing is escaped.
std::string entry(std::string_view name, std::string_view old_fp, std::string_view new_fp) {
  return "{\"name\":\"" + std::string(name) + "\",\"old\":" + std::string(old_fp) +
         ",\"new\":" + std::string(new_fp) + "}";
}
std::string fp(std::uint64_t size, const std::string& digest) {
  return "{\"size\":" + std::to_string(size) + ",\"sha256\":\"" + digest + "\"}";
}
// The notice is raw JSON as well: a caller that wants a string must pass the quotes itself. The
// key order matches the writer's, and one validation case relies on the schema coming first.
std::string journal_text(std::string_view phase, const std::string& files,
                         std::string_view notice = "null") {
  return "{\"schema\":1,\"platform\":\"qelvo-launcher-windows-i686\",\"phase\":\"" +
         std::string(phase) + "\",\"files\":[" + files + "],\"notice\":" + std::string(notice) +
         "}";
}
std::string two_files(std::string_view launcher_new = "null", std::string_view updater_new = "null",
                      std::string_view updater_old = "") {
  // An empty argument selects the default old fingerprint, size 2 with digest kB. For an updater
  // without an old side, callers build the entry themselves with null.
  std::string uold = updater_old.empty() ? fp(2, kB) : std::string(updater_old);
  return entry("qelvo-launcher.exe", fp(1, kA), launcher_new) + "," +
         entry("qelvo-launcher-updater.exe", uold, updater_new);
}

// Runs both layers in order, so a structural error hides any layout error. A validation failure is
// moved into the journal's result type, letting callers check one result for either layer.
Result<Journal, UpdaterError> parse_and_validate(const std::string& text) {
  auto parsed = parse_journal(text);
  if (!parsed) return parsed;
  auto valid = validate_journal(*parsed, kUpdateLayout);
  if (!valid) return err(std::move(valid).error());
  return parsed;
}

TEST(JournalText, WritesCompactDeclarationOrderWithoutFinalLineFeed) {
  // The updater has no old side here, which must be written as an explicit null, not left out. The
  // sizes are byte counts of the contents: old-l, new-l and new-u have five bytes each.
  Journal j = make_journal(UpdatePhase::Replacing, "old-l", std::nullopt, "new-l", "new-u",
                           RecoveryNotice::CompletedNew);
  const std::string text = journal_to_json(j);
  const std::string expected =
      "{\"schema\":1,\"platform\":\"qelvo-launcher-windows-i686\",\"phase\":\"replacing\","
      "\"files\":[{\"name\":\"qelvo-launcher.exe\",\"old\":{\"size\":5,\"sha256\":\"" +
      sha256::hex_of("old-l").value() + "\"},\"new\":{\"size\":5,\"sha256\":\"" + sha256::hex_of("new-l").value() +
      "\"}},{\"name\":\"qelvo-launcher-updater.exe\",\"old\":null,\"new\":{\"size\":5,"
      "\"sha256\":\"" +
      sha256::hex_of("new-u").value() + "\"}}],\"notice\":\"completedNew\"}";
  EXPECT_EQ(text, expected);
  EXPECT_EQ(text.find(' '), std::string::npos);
  EXPECT_NE(text.back(), '\n');
  auto back = parse_journal(text);
  ASSERT_TRUE(back.ok()) << back.error().text();
  // Reading the text back must give an equal record, so the literal above and the parser are tied
  // to the same format.
  EXPECT_EQ(*back, j);
}

TEST(JournalText, EveryPhaseAndNoticeRoundTrips) {
  for (UpdatePhase phase :
       {UpdatePhase::Preparing, UpdatePhase::Replacing, UpdatePhase::RestartPending,
        UpdatePhase::Restarted, UpdatePhase::RollingBack, UpdatePhase::RolledBack}) {
    // The empty optional covers the null notice, so each of the six phases is tried with three
    // notices, 18 round trips in all.
    for (auto notice : {std::optional<RecoveryNotice>(), std::optional(RecoveryNotice::RestoredOld),
                        std::optional(RecoveryNotice::CompletedNew)}) {
      Journal j = make_journal(phase, "l", "u", "L", "U", notice);
      auto back = parse_journal(journal_to_json(j));
      ASSERT_TRUE(back.ok());
      EXPECT_EQ(*back, j);
    }
  }
}

TEST(JournalText, AcceptsAnyKeyOrderAndOmittedOptionalValues) {
  // The second entry has only a name, and the notice is missing altogether; both read as empty
  // optionals. White space after the closing brace is accepted, whereas other trailing characters
  // are refused.
  const std::string text =
      "{\"files\":[{\"new\":null,\"name\":\"qelvo-launcher.exe\",\"old\":{\"sha256\":\"" + kA +
      "\",\"size\":1}},{\"name\":\"qelvo-launcher-updater.exe\"}],\"phase\":\"preparing\","
      "\"platform\":\"qelvo-launcher-windows-i686\",\"schema\":1}\n \t";
  auto j = parse_and_validate(text);
  ASSERT_TRUE(j.ok()) << j.error().text();
  EXPECT_FALSE(j->notice.has_value());
  EXPECT_FALSE(j->files[1].old_side.has_value());
  EXPECT_EQ(j->files[0].old_side->size, 1u);
}

struct BadText {
  const char* label;
  std::string text;
  std::string expected_start;  // the recovery-state text begins with this
};

TEST(JournalText, RefusesMalformedRecords) {
  // Several cases drop the last character of this valid text, the closing brace, and append one
  // more field before closing it again. The added field is then the only thing wrong.
  const std::string base = journal_text("preparing", two_files());
  const std::string prefix = "launcher update recovery state is invalid: ";
  std::vector<BadText> cases = {
      {"capitalised key", base.substr(0, base.size() - 1) + ",\"Notice\":null}",
       prefix + "unknown field `Notice`"},
      {"extra key", base.substr(0, base.size() - 1) + ",\"extra\":1}",
       prefix + "unknown field `extra`"},
      {"duplicate key", base.substr(0, base.size() - 1) + ",\"phase\":\"preparing\"}",
       prefix + "duplicate field `phase`"},
      {"missing schema",
       "{\"platform\":\"qelvo-launcher-windows-i686\",\"phase\":\"preparing\",\"files\":[]}",
       prefix + "missing field `schema`"},
      {"unknown phase", journal_text("Preparing", two_files()),
       prefix + "unknown variant `Preparing`"},
      {"unknown notice", journal_text("preparing", two_files(), "\"restored\""),
       prefix + "unknown variant `restored`"},
      {"schema beyond 32 bits", "{\"schema\":4294967296}",
       prefix + "invalid value: integer `4294967296`"},
      {"negative size",
       journal_text("preparing",
                    entry("qelvo-launcher.exe", "{\"size\":-1,\"sha256\":\"" + kA + "\"}", "null")),
       prefix + "invalid value: integer `-1`"},
      {"trailing characters", base + "x", prefix + "trailing characters"},
      {"not JSON", "not json", prefix},
  };
  for (const BadText& c : cases) {
    auto j = parse_journal(c.text);
    ASSERT_FALSE(j.ok()) << c.label;
    EXPECT_EQ(j.error().kind(), UpdaterError::Kind::RecoveryState) << c.label;
    // A search that may only match at position 0 is a prefix test. The reader adds a line and
    // column after its message, so the full text isn't compared here.
    EXPECT_EQ(j.error().text().rfind(c.expected_start, 0), 0u)
        << c.label << ": " << j.error().text();
  }
}

TEST(JournalText, ReaderMessagesCarryTheirPosition) {
  auto j = parse_journal("{\"schema\":1,\n\"bogus\":2}");
  ASSERT_FALSE(j.ok());
  EXPECT_NE(j.error().text().find(" at line 2 column "), std::string::npos) << j.error().text();
}

struct ValidationCase {
  const char* label;
  std::string text;
  const char* detail;  // nullptr: valid
};

TEST(JournalValidation, FollowsTheLayoutRules) {
  const std::string launcher = entry("qelvo-launcher.exe", fp(1, kA), fp(3, kB));
  const std::string updater = entry("qelvo-launcher-updater.exe", fp(2, kB), fp(4, kA));
  // Preparing and rolledBack accept entries without a new side; replacing, restartPending and
  // restarted need one for both files. The launcher must have an old side in any case, but the
  // updater may be new to the install. A wrong schema, platform or number of entries gives the
  // longer detail, while a wrong name order or missing side gives the shorter one. In the schema
  // case, substr(11) cuts off the 11 characters up to and including the schema's 1, which the new
  // start replaces.
  std::vector<ValidationCase> cases = {
      {"preparing without new", journal_text("preparing", two_files()), nullptr},
      {"replacing with new", journal_text("replacing", launcher + "," + updater), nullptr},
      {"updater new to the install",
       journal_text("replacing",
                    launcher + "," + entry("qelvo-launcher-updater.exe", "null", fp(4, kA))),
       nullptr},
      {"updater removed by the update", journal_text("rolledBack", two_files()), nullptr},
      {"replacing without new", journal_text("replacing", two_files()), "file set"},
      {"restartPending without new", journal_text("restartPending", two_files(fp(3, kB))),
       "file set"},
      {"restarted without new", journal_text("restarted", two_files("null", fp(3, kB))),
       "file set"},
      {"launcher without old",
       journal_text("preparing", entry("qelvo-launcher.exe", "null", "null") + "," + updater),
       "file set"},
      {"files swapped", journal_text("preparing", updater + "," + launcher), "file set"},
      {"third entry", journal_text("preparing", launcher + "," + updater + "," + updater),
       "identity or file set"},
      {"one entry", journal_text("preparing", launcher), "identity or file set"},
      {"schema 2", "{\"schema\":2" + journal_text("preparing", two_files()).substr(11),
       "identity or file set"},
      {"other platform",
       "{\"schema\":1,\"platform\":\"qelvo-launcher-linux-x86_64\",\"phase\":\"preparing\","
       "\"files\":[" +
           two_files() + "]}",
       "identity or file set"},
      {"upper-case digest",
       journal_text("preparing", two_files("null", "null", fp(2, std::string(64, 'B')))),
       "file digest"},
      {"short digest",
       journal_text("preparing", two_files("null", "null", fp(2, std::string(63, 'b')))),
       "file digest"},
      {"non-hex digest",
       journal_text("preparing", two_files("null", "null", fp(2, std::string(64, 'g')))),
       "file digest"},
      {"bad new digest",
       journal_text("replacing",
                    launcher + "," + entry("qelvo-launcher-updater.exe", "null", fp(4, "x"))),
       "file digest"},
  };
  for (const ValidationCase& c : cases) {
    // These texts are meant to parse, so an exact match on the detail shows that the refusal came
    // from validation; a parser message would differ.
    auto j = parse_and_validate(c.text);
    if (c.detail == nullptr) {
      EXPECT_TRUE(j.ok()) << c.label << ": " << j.error().text();
    } else {
      ASSERT_FALSE(j.ok()) << c.label;
      EXPECT_EQ(j.error().text(),
                std::string("launcher update recovery state is invalid: ") + c.detail)
          << c.label;
    }
  }
}

class JournalFiles : public ::testing::Test {
 protected:
  // Built from the library's own path function, so the tests look in the directory that the code
  // under test uses.
  std::string state() const { return state_dir_path(dir_.path()); }
  std::string journal_path() const { return state() + "/transaction.json"; }
  TempDir dir_;
};

TEST_F(JournalFiles, NoStateDirectoryOrNoJournalIsNoTransaction) {
  auto none = load_journal(dir_.path(), kUpdateLayout);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  ::mkdir(state().c_str(), 0755);
  ::mkdir((state() + "/stage").c_str(), 0755);
  ::mkdir((state() + "/backup").c_str(), 0755);
  // The staging and backup directories alone don't make a transaction; only the journal file does.
  // The result is a success holding an empty optional, which callers must tell apart from an
  // error.
  auto still_none = load_journal(dir_.path(), kUpdateLayout);
  ASSERT_TRUE(still_none.ok());
  EXPECT_FALSE(still_none->has_value());
}

TEST_F(JournalFiles, WriteThenLoadGivesTheSameRecord) {
  ::mkdir(state().c_str(), 0755);
  Journal j = make_journal(UpdatePhase::RestartPending, "a", "b", "c", "d");
  ASSERT_TRUE(write_journal(dir_.path(), j).ok());
  EXPECT_EQ(read_file(journal_path()), journal_to_json(j));
  auto loaded = load_journal(dir_.path(), kUpdateLayout);
  ASSERT_TRUE(loaded.ok()) << loaded.error().text();
  ASSERT_TRUE(loaded->has_value());
  // The first star unwraps the result and the second the optional, hence the two assertions before
  // it.
  EXPECT_EQ(**loaded, j);
  // A second write replaces the first; the temporary sibling is renamed away.
  j.phase = UpdatePhase::Restarted;
  ASSERT_TRUE(write_journal(dir_.path(), j).ok());
  EXPECT_EQ(read_file(journal_path()), journal_to_json(j));
  EXPECT_FALSE(exists_no_follow(state() + "/transaction.next"));
}

TEST_F(JournalFiles, SizeLimits) {
  ::mkdir(state().c_str(), 0755);
  const std::string text = journal_to_json(make_journal(UpdatePhase::Preparing, "a", "b", {}, {}));
  // Trailing spaces are valid JSON white space, so padding changes only the size. At exactly 16384
  // bytes the journal still loads.
  write_file(journal_path(), text + std::string(16384 - text.size(), ' '));
  auto exact = load_journal(dir_.path(), kUpdateLayout);
  EXPECT_TRUE(exact.ok()) << exact.error().text();

  // One byte over the limit is already refused, and the text reports the size, not a parse error,
  // although the padded JSON is still well formed.
  for (std::size_t size : {std::size_t{16385}, std::size_t{20000}}) {
    write_file(journal_path(), text + std::string(size - text.size(), ' '));
    auto over = load_journal(dir_.path(), kUpdateLayout);
    ASSERT_FALSE(over.ok());
    EXPECT_EQ(over.error().text(), "launcher update recovery state is invalid: size");
  }
  // An empty file counts as a bad size as well. It isn't treated like a missing journal, which
  // would mean that no transaction is open.
  write_file(journal_path(), "");
  auto empty = load_journal(dir_.path(), kUpdateLayout);
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().text(), "launcher update recovery state is invalid: size");
}

TEST_F(JournalFiles, PathsOfTheWrongKindAreStateAccessErrors) {
  // A plain file at the state path must be an error. Reading it as an absent directory would
  // report no transaction.
  write_file(state(), "a file where the state directory belongs");
  auto file_as_dir = load_journal(dir_.path(), kUpdateLayout);
  ASSERT_FALSE(file_as_dir.ok());
  EXPECT_EQ(file_as_dir.error().text(),
            "launcher update state access failed: expected an update directory");
  ::unlink(state().c_str());

  ::mkdir(state().c_str(), 0755);
  ::mkdir(journal_path().c_str(), 0755);
  auto dir_as_file = load_journal(dir_.path(), kUpdateLayout);
  ASSERT_FALSE(dir_as_file.ok());
  EXPECT_EQ(dir_as_file.error().text(),
            "launcher update state access failed: expected a regular update file");
  ::rmdir(journal_path().c_str());

  // The link's target is a valid journal, so the refusal can only come from the link itself: the
  // path must name a regular file and isn't followed.
  write_file(dir_ / "elsewhere.json",
             journal_to_json(make_journal(UpdatePhase::Preparing, "a", "b", {}, {})));
  ASSERT_EQ(::symlink((dir_ / "elsewhere.json").c_str(), journal_path().c_str()), 0);
  auto link = load_journal(dir_.path(), kUpdateLayout);
  ASSERT_FALSE(link.ok());
  EXPECT_EQ(link.error().text(),
            "launcher update state access failed: expected a regular update file");
}

// A folder at "transaction.next", or a second name of another file there (a hard link, which would
// carry the journal text into that file): the write fails, the previous journal stays, and the
// other file keeps its content.
TEST_F(JournalFiles, FailedWriteLeavesThePreviousJournal) {
  for (bool hard_link : {false, true}) {
    SCOPED_TRACE(hard_link ? "hard link" : "folder");
    // Clears what the previous round left, so the hard link round doesn't meet the folder made at
    // the same path.
    std::filesystem::remove_all(state());
    ::mkdir(state().c_str(), 0755);
    Journal j = make_journal(UpdatePhase::Preparing, "a", "b", {}, {});
    ASSERT_TRUE(write_journal(dir_.path(), j).ok());
    write_file(dir_ / "notes.txt", "the user's notes\n");
    if (hard_link) {
      ASSERT_EQ(::link((dir_ / "notes.txt").c_str(), (state() + "/transaction.next").c_str()), 0);
    } else {
      ::mkdir((state() + "/transaction.next").c_str(), 0755);
    }
    // Only the phase differs, which is enough to make the new text unlike the old one. The later
    // comparison would then notice if the failed write had replaced the journal.
    Journal changed = j;
    changed.phase = UpdatePhase::RolledBack;
    auto failed = write_journal(dir_.path(), changed);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().text(),
              "launcher update state access failed: expected a regular update file");
    EXPECT_EQ(read_file(journal_path()), journal_to_json(j));
    // The link shares its data with notes.txt, so truncating or writing through the temporary name
    // would show up here.
    EXPECT_EQ(read_file(dir_ / "notes.txt"), "the user's notes\n");
  }
}

TEST_F(JournalFiles, WriteNeedsTheStateDirectory) {
  // The state directory is left out on purpose: the write must fail and must not create it as a
  // side effect.
  auto failed = write_journal(dir_.path(), make_journal(UpdatePhase::Preparing, "a", "b", {}, {}));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind(), UpdaterError::Kind::StateAccess);
  EXPECT_FALSE(exists_no_follow(state()));
}

TEST_F(JournalFiles, CleaningRemovesTheStateTreeAndTemporaryButNotTheLockOrLinkTargets) {
  TempDir outside;
  write_file(outside / "keep.txt", "keep");
  // No directory is made first, so this relies on write_file to create the missing parents.
  write_file(state() + "/stage/qelvo-launcher.exe", "x");
  write_file(state() + "/backup/qelvo-launcher.exe", "y");
  // Points out of the state tree. Cleaning must remove the link itself; following it would delete
  // keep.txt, which is checked at the end.
  ASSERT_EQ(::symlink(outside.path().c_str(), (state() + "/stage/link").c_str()), 0);
  write_file(dir_ / ".qelvo-launcher-update.tmp", "tmp");
  write_file(dir_ / ".qelvo-launcher-update.lock", "");
  ASSERT_TRUE(clean_stale_update_state(dir_.path()).ok());
  EXPECT_FALSE(exists_no_follow(state()));
  EXPECT_FALSE(exists_no_follow(dir_ / ".qelvo-launcher-update.tmp"));
  // The lock file lies beside the state directory, not in it, and has to outlive the cleaning.
  EXPECT_TRUE(exists_no_follow(dir_ / ".qelvo-launcher-update.lock"));
  EXPECT_EQ(read_file(outside / "keep.txt"), "keep");
  // Nothing to clean is fine too.
  EXPECT_TRUE(clean_stale_update_state(dir_.path()).ok());
}

TEST_F(JournalFiles, CleaningRefusesATemporaryOfTheWrongKind) {
  ::mkdir((dir_ / ".qelvo-launcher-update.tmp").c_str(), 0755);
  // Cleaning reports a folder at the temporary file's path as an error and doesn't delete it as if
  // it were the expected file.
  auto failed = clean_stale_update_state(dir_.path());
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text(),
            "launcher update state access failed: expected a regular update file");
}

}  // namespace
}  // namespace qelvo::updater
