#include "launcher-core/install/target_preparation_error.hpp"

namespace qelvo::install {

TargetPreparationError TargetPreparationError::with_text(Kind kind, std::string text) {
  TargetPreparationError e(kind);
  e.text_ = std::move(text);
  return e;
}

TargetPreparationError TargetPreparationError::blob_missing(TargetId t) {
  TargetPreparationError e(Kind::BlobMissing);
  e.target_ = t;
  return e;
}

TargetPreparationError TargetPreparationError::blob_path_conflict(TargetId t, std::string path) {
  TargetPreparationError e = with_text(Kind::BlobPathConflict, std::move(path));
  e.target_ = t;
  return e;
}

TargetPreparationError TargetPreparationError::insufficient_space(std::uint64_t needed,
                                                                  std::uint64_t available) {
  TargetPreparationError e(Kind::InsufficientSpace);
  e.needed_ = needed;
  e.available_ = available;
  return e;
}

TargetPreparationError TargetPreparationError::bundle(ClientUpdateError inner) {
  TargetPreparationError e(Kind::Bundle);
  e.bundle_ = std::make_shared<const ClientUpdateError>(std::move(inner));
  return e;
}

TargetPreparationError TargetPreparationError::sparse(SparseError inner) {
  TargetPreparationError e(Kind::Sparse);
  e.sparse_ = std::make_shared<const SparseError>(std::move(inner));
  return e;
}

TargetPreparationError TargetPreparationError::repair_source(RepairSourceError inner) {
  TargetPreparationError e(Kind::RepairSource);
  e.repair_ = std::make_shared<const RepairSourceError>(std::move(inner));
  return e;
}

TargetPreparationError TargetPreparationError::io(platform::OsError error) {
  TargetPreparationError e(Kind::Io);
  e.io_ = std::move(error);
  return e;
}

std::string TargetPreparationError::text() const {
  const std::string target(target_display_name(target_));
  switch (kind_) {
    case Kind::InterruptedUpdatePending:
      return "an interrupted client update must recover before preparing another release";
    case Kind::BundleIncomplete:
      return "verified release does not contain the required four-target sparse bundle";
    case Kind::BlobMissing:
      return "required verified blob is missing for " + target;
    case Kind::BlobPathConflict:
      return "verified blob path for " + target + " conflicts with the managed client namespace: " +
             files::display_path(text_);
    case Kind::RepairPathConflict:
      return "repair-source path conflicts with a managed client or verified blob path: " +
             files::display_path(text_);
    case Kind::RepairSourceUnavailable:
      return "the pristine repair source is required and cannot be recreated from this client";
    case Kind::Cancelled:
      return "target preparation was cancelled before the install journal";
    case Kind::IdentityMismatch:
      return "target preparation identity mismatch: " + text_;
    case Kind::PathChanged:
      return "target path changed while it was verified: " + files::display_path(text_);
    case Kind::SizeOverflow:
      return "target preparation size arithmetic overflowed";
    case Kind::InsufficientSpace:
      return "not enough free disk space for target preparation: need " +
             std::to_string(needed_) + ", have " + std::to_string(available_);
    case Kind::Bundle:
      return "bundle preparation failed: " + bundle_->text();
    case Kind::Sparse:
      return "sparse target preparation failed: " + sparse_->text();
    case Kind::RepairSource:
      return "repair-source preparation failed: " + repair_->text();
    case Kind::Storage:
      return "target preparation storage failed: " + text_;
    case Kind::Io:
      break;
  }
  return "target preparation I/O failed: " + io_.text();
}

}  // namespace qelvo::install
