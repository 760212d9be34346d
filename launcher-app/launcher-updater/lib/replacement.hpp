// The update lock, file fingerprints, directory checks against one side of the journal, the durable
// copy and the crash-safe replacement of the managed files (forward from stage, back from backup).
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "launcher-updater/lib/errors.hpp"
#include "launcher-updater/lib/file_ops.hpp"
#include "launcher-updater/lib/journal.hpp"
#include "platform/base/result.hpp"

namespace qelvo::updater {

// Called with its context and a checkpoint text at fixed points of the replacement and recovery.
using CheckpointHook = void (*)(void* context, std::string_view checkpoint);
// The hook both programs pass: it does nothing.
void no_checkpoint(void* context, std::string_view checkpoint);
// Passes one checkpoint: the test crash point, then the hook.
void pass_checkpoint(CheckpointHook hook, void* context, std::string_view checkpoint);

// The held lock on ".qelvo-launcher-update.lock" in the install directory (an exclusive flock over
// the whole file). Dropping it unlocks and closes; the file itself is never removed.
class UpdateLock {
 public:
  UpdateLock() = default;
  explicit UpdateLock(UniqueFd fd) : fd_(std::move(fd)) {}
  UpdateLock(UpdateLock&&) noexcept = default;
  UpdateLock& operator=(UpdateLock&& other) noexcept;
  ~UpdateLock() { release(); }

  bool held() const { return fd_.valid(); }
  void release();

 private:
  UniqueFd fd_;
};

Result<UpdateLock, UpdaterError> lock_install_dir(const std::string& install_dir,
                                                  const RetryPolicy& retry = {});

// Absent when nothing is at the path; the size from the open file's metadata and the SHA-256 of
// the content.
Result<std::optional<Fingerprint>, UpdaterError> fingerprint_file(const std::string& path);
// The file-changed error naming `path` unless the file matches (both absent counts as a match).
Status<UpdaterError> check_fingerprint(const std::string& path,
                                       const std::optional<Fingerprint>& expected);

enum class Side { Old, New };
const std::optional<Fingerprint>& side_of(const JournalFile& file, Side side);

// Every journal entry's file in `dir` against the given side; the first failure is returned.
Status<UpdaterError> verify_managed_files(const std::string& dir,
                                          std::span<const JournalFile> files, Side side);
// Entries for the names with "old" = the files in `dir` as they are now, "new" absent.
Result<std::vector<JournalFile>, UpdaterError> collect_current_fingerprints(
    const std::string& dir, std::span<const std::string_view> names);

// Creates the directory and its missing ancestors unless it is there.
Status<UpdaterError> ensure_state_directory(const std::string& path);

// Copies a regular file to `target` (created or truncated), with the source's permission bits, and
// flushes it and its folder to the disk.
Status<IoError> durable_copy(const std::string& source, const std::string& target);

// Brings the install directory's managed files to the stage (forward) or backup (back) side, one
// file at a time through ".qelvo-launcher-update.tmp" and a replacing rename.
Status<UpdaterError> copy_managed_files(const std::string& install_dir,
                                        std::span<const JournalFile> files, bool from_backup,
                                        CheckpointHook hook, void* context);

}  // namespace qelvo::updater
