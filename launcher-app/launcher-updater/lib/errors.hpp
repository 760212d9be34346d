// The one error type of the updater program and of the update journal library.
#pragma once

#include <string>

namespace qelvo::updater {

// An I/O error as the updater shows it: an operating-system error ("<description> (os error N)"),
// an error with a message of its own, or a bare kind ("entity not found").
struct IoError {
  int os_code = 0;  // errno value; 0 when the error carries a message or a bare kind
  std::string text;

  bool is_sharing_conflict() const;  // permission denied or would block
};

IoError os_error(int code);
IoError io_message(std::string message);
IoError io_not_found();  // the bare kind "entity not found"

class UpdaterError {
 public:
  enum class Kind {
    MissingValue,
    UnknownArgument,
    InvalidSha256,
    InvalidParentPid,
    ArchiveDigestMismatch,
    LauncherPath,
    InvalidArchiveEntry,
    MissingArchiveEntry,
    DuplicateArchiveEntry,
    ArchiveRead,
    ArchiveZip,
    InstallDirectory,
    Backup,
    WaitForLauncher,
    Replace,
    RestoreBackup,
    Restart,
    ErrorFile,
    RecoveryState,
    RecoveryRequired,
    StateAccess,
    FileChanged,
  };

  static UpdaterError missing_value(std::string flag) {
    return {Kind::MissingValue, std::move(flag)};
  }
  static UpdaterError unknown_argument(std::string arg) {
    return {Kind::UnknownArgument, std::move(arg)};
  }
  static UpdaterError invalid_sha256() { return {Kind::InvalidSha256}; }
  static UpdaterError invalid_parent_pid() { return {Kind::InvalidParentPid}; }
  static UpdaterError archive_digest_mismatch() { return {Kind::ArchiveDigestMismatch}; }
  static UpdaterError launcher_path(std::string name) {
    return {Kind::LauncherPath, std::move(name)};
  }
  static UpdaterError invalid_archive_entry(std::string name) {
    return {Kind::InvalidArchiveEntry, std::move(name)};
  }
  static UpdaterError missing_archive_entry(std::string name) {
    return {Kind::MissingArchiveEntry, std::move(name)};
  }
  static UpdaterError duplicate_archive_entry(std::string name) {
    return {Kind::DuplicateArchiveEntry, std::move(name)};
  }
  static UpdaterError archive_read(IoError io) { return {Kind::ArchiveRead, {}, std::move(io)}; }
  // `zip` is the ZIP reader's own text ("invalid Zip archive: ...").
  static UpdaterError archive_zip(std::string zip) { return {Kind::ArchiveZip, std::move(zip)}; }
  static UpdaterError install_directory(IoError io) {
    return {Kind::InstallDirectory, {}, std::move(io)};
  }
  static UpdaterError backup(IoError io) { return {Kind::Backup, {}, std::move(io)}; }
  static UpdaterError wait_for_launcher(IoError io) {
    return {Kind::WaitForLauncher, {}, std::move(io)};
  }
  static UpdaterError replace(std::string path, IoError io) {
    return {Kind::Replace, std::move(path), std::move(io)};
  }
  static UpdaterError restore_backup(IoError io) {
    return {Kind::RestoreBackup, {}, std::move(io)};
  }
  static UpdaterError restart(IoError io) { return {Kind::Restart, {}, std::move(io)}; }
  static UpdaterError error_file(IoError io) { return {Kind::ErrorFile, {}, std::move(io)}; }
  static UpdaterError recovery_state(std::string detail) {
    return {Kind::RecoveryState, std::move(detail)};
  }
  static UpdaterError recovery_required() { return {Kind::RecoveryRequired}; }
  static UpdaterError state_access(IoError io) { return {Kind::StateAccess, {}, std::move(io)}; }
  static UpdaterError file_changed(std::string path) {
    return {Kind::FileChanged, std::move(path)};
  }

  Kind kind() const { return kind_; }
  // The carried text value (flag, argument, name, path, detail or ZIP reader text), if any.
  const std::string& value() const { return value_; }
  const IoError& io() const { return io_; }
  // The display text, nothing before or after it; always valid UTF-8.
  std::string text() const;

 private:
  std::string raw_text() const;
  UpdaterError(Kind kind, std::string value = {}, IoError io = {})
      : kind_(kind), value_(std::move(value)), io_(std::move(io)) {}

  Kind kind_;
  std::string value_;
  IoError io_;
};

}  // namespace qelvo::updater
