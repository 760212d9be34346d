// The error of the managed install: release shape, stage copies, the install pass, the install
// marker, recovery and the game archive receipt. Every variant has one fixed text; the variant
// order is fixed.
#pragma once

#include <cstdint>
#include <string>

#include "launcher-core/files/content_file_error.hpp"
#include "launcher-core/files/file_records.hpp"
#include "launcher-core/locks/lock_files.hpp"
#include "platform/os/error.hpp"

namespace qelvo::install {

using files::kTargetIds;
using files::TargetId;

class ClientUpdateError {
 public:
  enum class Kind : std::uint8_t {
    ReleaseIncomplete,         // "verified release does not contain all four required client files"
    TargetMissing,             // "verified release is missing required target {}"
    TargetDuplicated,          // "verified release contains required target {} more than once"
    WrongDeliveryMethod,       // "required target {} uses the wrong delivery method"
    BlobPathConflict,          // "verified blob path for {} conflicts with the managed client: {}"
    FullFileUnavailable,       // "required full file {} is not available"
    FullFileMismatch,          // "required full file {} does not match the signed release"
    PreparedGamePakInvalid,    // "prepared game_pak is missing or invalid: {}"
    PreparedTargetMissing,     // "prepared target {} is missing"
    PreparedTargetMismatch,    // "prepared target {} does not match the signed release"
    PreparedTargetChanged,     // "prepared target {} changed while it was checked"
    CompactDatabaseInvalid,    // "client compact database is invalid: {}"
    UnfinishedUpdateExists,    // "an unfinished client update already exists: {}"
    NoUnfinishedUpdate,        // "there is no unfinished client update to recover: {}"
    PinnedToDifferentRelease,  // "unfinished client update is pinned to a different verified release"
    CannotRecoverTarget,       // "unfinished client update cannot recover target {} from its target or stage"
    StoppedAfterInstallBegan,  // "client update stopped after installation began; marker {}: {}"
    InsufficientSpace,         // "not enough free disk space: need {} bytes, have {} bytes"
    Cancelled,                 // "client update was cancelled during {} for {}"
    SizeOverflow,              // "client update size arithmetic overflowed"
    MarkerInvalid,             // "client update marker is invalid: {}"
    Storage,                   // "client update storage failed: {}"
    ReceiptNotRecorded,        // "client verification receipt could not be recorded: {}"
    Json,                      // "client update JSON failed: {}"
    RunningClient,             // the running-client check's own text
    Io,                        // "client update I/O failed: {}"
  };

  static ClientUpdateError release_incomplete() { return ClientUpdateError(Kind::ReleaseIncomplete); }
  static ClientUpdateError target_missing(TargetId t) { return with_target(Kind::TargetMissing, t); }
  static ClientUpdateError target_duplicated(TargetId t) {
    return with_target(Kind::TargetDuplicated, t);
  }
  static ClientUpdateError wrong_delivery_method(TargetId t) {
    return with_target(Kind::WrongDeliveryMethod, t);
  }
  // `path`: the blob's absolute path.
  static ClientUpdateError blob_path_conflict(TargetId t, std::string path);
  static ClientUpdateError full_file_unavailable(TargetId t) {
    return with_target(Kind::FullFileUnavailable, t);
  }
  static ClientUpdateError full_file_mismatch(TargetId t) {
    return with_target(Kind::FullFileMismatch, t);
  }
  static ClientUpdateError prepared_game_pak_invalid(std::string text) {
    return with_text(Kind::PreparedGamePakInvalid, std::move(text));
  }
  static ClientUpdateError prepared_target_missing(TargetId t) {
    return with_target(Kind::PreparedTargetMissing, t);
  }
  static ClientUpdateError prepared_target_mismatch(TargetId t) {
    return with_target(Kind::PreparedTargetMismatch, t);
  }
  static ClientUpdateError prepared_target_changed(TargetId t) {
    return with_target(Kind::PreparedTargetChanged, t);
  }
  // `text`: the read-only database check's text.
  static ClientUpdateError compact_database_invalid(std::string text) {
    return with_text(Kind::CompactDatabaseInvalid, std::move(text));
  }
  static ClientUpdateError unfinished_update_exists(std::string marker_path) {
    return with_path(Kind::UnfinishedUpdateExists, std::move(marker_path));
  }
  static ClientUpdateError no_unfinished_update(std::string marker_path) {
    return with_path(Kind::NoUnfinishedUpdate, std::move(marker_path));
  }
  static ClientUpdateError pinned_to_different_release() {
    return ClientUpdateError(Kind::PinnedToDifferentRelease);
  }
  static ClientUpdateError cannot_recover_target(TargetId t) {
    return with_target(Kind::CannotRecoverTarget, t);
  }
  // `text`: the text of the first failure after the marker was written.
  static ClientUpdateError stopped_after_install_began(std::string marker_path, std::string text);
  static ClientUpdateError insufficient_space(std::uint64_t needed, std::uint64_t available);
  // `phase`: the name of the work that was cancelled; `t`: the target it was working on.
  static ClientUpdateError cancelled(std::string phase, TargetId t);
  static ClientUpdateError size_overflow() { return ClientUpdateError(Kind::SizeOverflow); }
  // `detail`: one of the marker details ("install marker is not canonical", ...).
  static ClientUpdateError marker_invalid(std::string detail) {
    return with_text(Kind::MarkerInvalid, std::move(detail));
  }
  static ClientUpdateError storage(const files::ContentFileError& e) {
    return with_text(Kind::Storage, e.text());
  }
  static ClientUpdateError storage_text(std::string text) {
    return with_text(Kind::Storage, std::move(text));
  }
  static ClientUpdateError receipt_not_recorded(std::string text) {
    return with_text(Kind::ReceiptNotRecorded, std::move(text));
  }
  static ClientUpdateError json(std::string writer_text) {
    return with_text(Kind::Json, std::move(writer_text));
  }
  static ClientUpdateError running_client(locks::RunningClientError e);
  static ClientUpdateError io(platform::OsError e);

  Kind kind() const { return kind_; }
  TargetId target() const { return target_; }
  const std::string& path() const { return path_; }
  const std::string& detail() const { return text_; }
  std::uint64_t needed() const { return needed_; }
  std::uint64_t available() const { return available_; }
  const locks::RunningClientError& running() const { return running_; }
  const platform::OsError& os_error() const { return io_; }

  std::string text() const;

 private:
  explicit ClientUpdateError(Kind kind) : kind_(kind) {}
  static ClientUpdateError with_target(Kind kind, TargetId t);
  static ClientUpdateError with_text(Kind kind, std::string text);
  static ClientUpdateError with_path(Kind kind, std::string path);

  Kind kind_;
  TargetId target_ = TargetId::ClientCompact;
  std::string path_;
  std::string text_;
  std::uint64_t needed_ = 0;
  std::uint64_t available_ = 0;
  locks::RunningClientError running_;
  platform::OsError io_;
};

// "ClientCompact", "CryRenderD3d10", "CrySystem", "GamePak": how texts name a target.
std::string_view target_display_name(TargetId t);

}  // namespace qelvo::install
