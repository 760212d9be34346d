/*
 * Pins the user-visible text of updater errors, which is built from a fixed phrase plus an
 * argument, a path or the text of an underlying input/output error. It also pins which system
 * errors count as sharing conflicts, and how bytes that aren't valid UTF-8 are replaced when the
 * text is made. The comparisons are exact, so rewording a message means changing its row here.
 */
#include <gtest/gtest.h>

#include "launcher-updater/lib/errors.hpp"

namespace qelvo::updater {
namespace {

TEST(UpdaterErrors, TextsOfEveryVariant) {
  const IoError io = os_error(5);
  // The wrapped cases below append this string to their own phrase. Checking it first against a
  // literal keeps them from passing with a wrong shared text.
  const std::string io_text = io.text;
  EXPECT_EQ(io_text, "Input/output error (os error 5)");
  const std::pair<UpdaterError, std::string> cases[] = {
      {UpdaterError::missing_value("--launcher"), "missing value for --launcher"},
      {UpdaterError::unknown_argument("--x"), "unknown argument: --x"},
      {UpdaterError::invalid_sha256(), "the SHA-256 value must contain 64 hexadecimal characters"},
      {UpdaterError::invalid_parent_pid(),
       "the parent process ID must be a positive 32-bit integer"},
      {UpdaterError::archive_digest_mismatch(),
       "the archive SHA-256 does not match the signed manifest"},
      {UpdaterError::launcher_path("qelvo-launcher.exe"),
       "the launcher path must name qelvo-launcher.exe in the install directory"},
      {UpdaterError::invalid_archive_entry("r/x"), "the archive has an invalid entry: r/x"},
      {UpdaterError::missing_archive_entry("qelvo-launcher.exe"),
       "the archive does not contain qelvo-launcher.exe"},
      {UpdaterError::duplicate_archive_entry("qelvo-launcher-updater.exe"),
       "the archive contains qelvo-launcher-updater.exe more than once"},
      {UpdaterError::archive_read(io_message("Invalid checksum")),
       "cannot read the update archive: Invalid checksum"},
      {UpdaterError::archive_zip("invalid Zip archive: x"),
       "cannot read the ZIP update archive: invalid Zip archive: x"},
      {UpdaterError::install_directory(io_not_found()),
       "cannot use the install directory: entity not found"},
      {UpdaterError::backup(io), "cannot make the launcher backup: " + io_text},
      {UpdaterError::wait_for_launcher(io), "cannot wait for the launcher process: " + io_text},
      {UpdaterError::replace("/i/qelvo-launcher.exe", io),
       "cannot replace /i/qelvo-launcher.exe: " + io_text},
      {UpdaterError::restore_backup(io), "cannot restore the launcher backup: " + io_text},
      {UpdaterError::restart(io), "cannot restart the launcher: " + io_text},
      {UpdaterError::error_file(io_message("failed to write whole buffer")),
       "cannot write the launcher update error: failed to write whole buffer"},
      {UpdaterError::recovery_state("size"), "launcher update recovery state is invalid: size"},
      {UpdaterError::recovery_required(),
       "launcher update recovery is required before another update can start"},
      {UpdaterError::state_access(os_error(13)),
       "launcher update state access failed: Permission denied (os error 13)"},
      {UpdaterError::file_changed("/i"), "launcher update file changed: /i"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.text(), text);
}

TEST(UpdaterErrors, SharingConflictsAreTheRetriedKinds) {
  // Only permission denied and would-block are expected to count here. A missing file doesn't, and
  // neither does an error made from a message alone, such as the wrong-kind-of-file refusal.
  EXPECT_TRUE(os_error(EACCES).is_sharing_conflict());
  EXPECT_TRUE(os_error(EWOULDBLOCK).is_sharing_conflict());
  EXPECT_FALSE(os_error(ENOENT).is_sharing_conflict());
  EXPECT_FALSE(io_message("expected a regular update file").is_sharing_conflict());
}

TEST(UpdaterErrors, TextsAreAlwaysValidUtf8) {
  // Valid multi-byte text passes through unchanged; C3 A9 is a complete two-byte character.
  EXPECT_EQ(UpdaterError::unknown_argument("caf\xC3\xA9").text(), "unknown argument: caf\xC3\xA9");
  // The literal is split because a hex escape takes every hex digit that follows, so an adjoining
  // b would become part of the escape. FF can't occur in UTF-8 and turns into one replacement
  // character, EF BF BD.
  EXPECT_EQ(UpdaterError::unknown_argument("a\xFF"
                                           "b")
                .text(),
            "unknown argument: a\xEF\xBF\xBD"
            "b");
  // ED A0 80 has the shape of a three-byte character but would encode a surrogate, which UTF-8
  // forbids. Each of the three bytes is replaced separately, giving three replacement characters.
  EXPECT_EQ(UpdaterError::file_changed("/x\xED\xA0\x80").text(),
            "launcher update file changed: /x\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
  // E2 82 is a correct start of a three-byte character that ends too early. The two bytes are
  // replaced together by one character, unlike the surrogate case above.
  EXPECT_EQ(UpdaterError::unknown_argument("\xE2\x82").text(), "unknown argument: \xEF\xBF\xBD");
}

}  // namespace
}  // namespace qelvo::updater
