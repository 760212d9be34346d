// The update transaction journal: its records, its on-disk form, loading, validation and writing.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "launcher-updater/lib/errors.hpp"
#include "platform/base/result.hpp"

namespace qelvo::updater {

// What a journal may describe; compiled into both the updater and the launcher.
struct UpdateLayout {
  std::string_view platform;
  std::string_view launcher_file;
  std::array<std::string_view, 2> managed_names;
};

inline constexpr UpdateLayout kUpdateLayout{
    "qelvo-launcher-windows-i686",
    "qelvo-launcher.exe",
    {"qelvo-launcher.exe", "qelvo-launcher-updater.exe"},
};

// Places in and beside the install directory.
inline constexpr std::string_view kStateDirName = ".qelvo-launcher-update";
inline constexpr std::string_view kJournalName = "transaction.json";
inline constexpr std::string_view kJournalNextName = "transaction.next";
inline constexpr std::string_view kStageDirName = "stage";
inline constexpr std::string_view kBackupDirName = "backup";
inline constexpr std::string_view kLockFileName = ".qelvo-launcher-update.lock";
inline constexpr std::string_view kCopyTempName = ".qelvo-launcher-update.tmp";

inline constexpr std::size_t kJournalMaxBytes = 16384;

std::string state_dir_path(std::string_view install_dir);
std::string stage_dir_path(std::string_view install_dir);
std::string backup_dir_path(std::string_view install_dir);

struct Fingerprint {
  std::uint64_t size = 0;
  std::string sha256;  // 64 lower-case hexadecimal digits
  bool operator==(const Fingerprint&) const = default;
};

struct JournalFile {
  std::string name;
  std::optional<Fingerprint>
      old_side;  // "old": the file before the update; absent: it did not exist
  std::optional<Fingerprint>
      new_side;  // "new": the file the update delivers; absent: must not exist
  bool operator==(const JournalFile&) const = default;
};

enum class UpdatePhase { Preparing, Replacing, RestartPending, Restarted, RollingBack, RolledBack };
enum class RecoveryNotice { RestoredOld, CompletedNew };

std::string_view phase_name(UpdatePhase phase);
std::string_view notice_name(RecoveryNotice notice);
// Replacing, restartPending and restarted: the new files may be (partly) in place.
bool phase_uses_new_side(UpdatePhase phase);

struct Journal {
  std::uint32_t schema = 1;
  std::string platform;
  UpdatePhase phase = UpdatePhase::Preparing;
  std::vector<JournalFile> files;
  std::optional<RecoveryNotice> notice;
  bool operator==(const Journal&) const = default;
};

// The compact on-disk text: keys in declaration order, absent values as null, no final line feed.
std::string journal_to_json(const Journal& journal);
// Reads the on-disk text (any key order; "notice", "old", "new" may be omitted or null). A failure
// is the recovery-state error carrying the reader's message.
Result<Journal, UpdaterError> parse_journal(std::string_view text);

Status<UpdaterError> validate_journal(const Journal& journal, const UpdateLayout& layout);

// No journal (none), a valid journal, or an error.
Result<std::optional<Journal>, UpdaterError> load_journal(const std::string& install_dir,
                                                          const UpdateLayout& layout);
// Replaces transaction.json through transaction.next; the state directory must exist.
Status<UpdaterError> write_journal(const std::string& install_dir, const Journal& journal);
// Removes ".qelvo-launcher-update.tmp" and the whole state directory; the lock file stays.
Status<UpdaterError> clean_stale_update_state(const std::string& install_dir);

}  // namespace qelvo::updater
