#include "launcher-core/install/client_update_error.hpp"

#include "launcher-core/content_v2/types.hpp"

namespace qelvo::install {

std::string_view target_display_name(TargetId t) { return content_v2::target_id_name(t); }

ClientUpdateError ClientUpdateError::with_target(Kind kind, TargetId t) {
  ClientUpdateError e(kind);
  e.target_ = t;
  return e;
}

ClientUpdateError ClientUpdateError::with_text(Kind kind, std::string text) {
  ClientUpdateError e(kind);
  e.text_ = std::move(text);
  return e;
}

ClientUpdateError ClientUpdateError::with_path(Kind kind, std::string path) {
  ClientUpdateError e(kind);
  e.path_ = std::move(path);
  return e;
}

ClientUpdateError ClientUpdateError::blob_path_conflict(TargetId t, std::string path) {
  ClientUpdateError e = with_target(Kind::BlobPathConflict, t);
  e.path_ = std::move(path);
  return e;
}

ClientUpdateError ClientUpdateError::stopped_after_install_began(std::string marker_path,
                                                                 std::string text) {
  ClientUpdateError e = with_path(Kind::StoppedAfterInstallBegan, std::move(marker_path));
  e.text_ = std::move(text);
  return e;
}

ClientUpdateError ClientUpdateError::insufficient_space(std::uint64_t needed,
                                                        std::uint64_t available) {
  ClientUpdateError e(Kind::InsufficientSpace);
  e.needed_ = needed;
  e.available_ = available;
  return e;
}

ClientUpdateError ClientUpdateError::cancelled(std::string phase, TargetId t) {
  ClientUpdateError e = with_target(Kind::Cancelled, t);
  e.text_ = std::move(phase);
  return e;
}

ClientUpdateError ClientUpdateError::running_client(locks::RunningClientError running) {
  ClientUpdateError e(Kind::RunningClient);
  e.running_ = std::move(running);
  return e;
}

ClientUpdateError ClientUpdateError::io(platform::OsError error) {
  ClientUpdateError e(Kind::Io);
  e.io_ = std::move(error);
  return e;
}

std::string ClientUpdateError::text() const {
  const std::string target(target_display_name(target_));
  const std::string path = files::display_path(path_);
  switch (kind_) {
    case Kind::ReleaseIncomplete:
      return "verified release does not contain all four required client files";
    case Kind::TargetMissing:
      return "verified release is missing required target " + target;
    case Kind::TargetDuplicated:
      return "verified release contains required target " + target + " more than once";
    case Kind::WrongDeliveryMethod:
      return "required target " + target + " uses the wrong delivery method";
    case Kind::BlobPathConflict:
      return "verified blob path for " + target + " conflicts with the managed client: " + path;
    case Kind::FullFileUnavailable:
      return "required full file " + target + " is not available";
    case Kind::FullFileMismatch:
      return "required full file " + target + " does not match the signed release";
    case Kind::PreparedGamePakInvalid:
      return "prepared game_pak is missing or invalid: " + text_;
    case Kind::PreparedTargetMissing:
      return "prepared target " + target + " is missing";
    case Kind::PreparedTargetMismatch:
      return "prepared target " + target + " does not match the signed release";
    case Kind::PreparedTargetChanged:
      return "prepared target " + target + " changed while it was checked";
    case Kind::CompactDatabaseInvalid:
      return "client compact database is invalid: " + text_;
    case Kind::UnfinishedUpdateExists:
      return "an unfinished client update already exists: " + path;
    case Kind::NoUnfinishedUpdate:
      return "there is no unfinished client update to recover: " + path;
    case Kind::PinnedToDifferentRelease:
      return "unfinished client update is pinned to a different verified release";
    case Kind::CannotRecoverTarget:
      return "unfinished client update cannot recover target " + target +
             " from its target or stage";
    case Kind::StoppedAfterInstallBegan:
      return "client update stopped after installation began; marker " + path + ": " + text_;
    case Kind::InsufficientSpace:
      return "not enough free disk space: need " + std::to_string(needed_) + " bytes, have " +
             std::to_string(available_) + " bytes";
    case Kind::Cancelled:
      return "client update was cancelled during " + text_ + " for " + target;
    case Kind::SizeOverflow:
      return "client update size arithmetic overflowed";
    case Kind::MarkerInvalid:
      return "client update marker is invalid: " + text_;
    case Kind::Storage:
      return "client update storage failed: " + text_;
    case Kind::ReceiptNotRecorded:
      return "client verification receipt could not be recorded: " + text_;
    case Kind::Json:
      return "client update JSON failed: " + text_;
    case Kind::RunningClient:
      return running_.text();
    case Kind::Io:
      break;
  }
  return "client update I/O failed: " + io_.text();
}

}  // namespace qelvo::install
