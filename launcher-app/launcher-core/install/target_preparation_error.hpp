// The error of target preparation: everything that happens to the four targets before the install
// marker is written, and the checks of the repair route. It carries the errors of the install
// steps, the sparse-v1 code and the repair source as typed values and embeds their texts.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "launcher-core/files/content_file_error.hpp"
#include "launcher-core/install/client_update_error.hpp"
#include "launcher-core/install/repair_source_error.hpp"
#include "launcher-core/install/sparse_error.hpp"
#include "platform/os/error.hpp"

namespace qelvo::install {

class TargetPreparationError {
 public:
  enum class Kind : std::uint8_t {
    InterruptedUpdatePending,  // "an interrupted client update must recover before preparing another release"
    BundleIncomplete,          // "verified release does not contain the required four-target sparse bundle"
    BlobMissing,               // "required verified blob is missing for {}"
    BlobPathConflict,          // "verified blob path for {} conflicts with the managed client namespace: {}"
    RepairPathConflict,        // "repair-source path conflicts with a managed client or verified blob path: {}"
    RepairSourceUnavailable,   // "the pristine repair source is required and cannot be recreated from this client"
    Cancelled,                 // "target preparation was cancelled before the install journal"
    IdentityMismatch,          // "target preparation identity mismatch: {}"
    PathChanged,               // "target path changed while it was verified: {}"
    SizeOverflow,              // "target preparation size arithmetic overflowed"
    InsufficientSpace,         // "not enough free disk space for target preparation: need {}, have {}"
    Bundle,                    // "bundle preparation failed: {}"
    Sparse,                    // "sparse target preparation failed: {}"
    RepairSource,              // "repair-source preparation failed: {}"
    Storage,                   // "target preparation storage failed: {}"
    Io,                        // "target preparation I/O failed: {}"
  };

  static TargetPreparationError interrupted_update_pending() {
    return TargetPreparationError(Kind::InterruptedUpdatePending);
  }
  static TargetPreparationError bundle_incomplete() {
    return TargetPreparationError(Kind::BundleIncomplete);
  }
  static TargetPreparationError blob_missing(TargetId t);
  static TargetPreparationError blob_path_conflict(TargetId t, std::string path);
  static TargetPreparationError repair_path_conflict(std::string path) {
    return with_text(Kind::RepairPathConflict, std::move(path));
  }
  static TargetPreparationError repair_source_unavailable() {
    return TargetPreparationError(Kind::RepairSourceUnavailable);
  }
  static TargetPreparationError cancelled() { return TargetPreparationError(Kind::Cancelled); }
  static TargetPreparationError identity_mismatch(std::string text) {
    return with_text(Kind::IdentityMismatch, std::move(text));
  }
  static TargetPreparationError path_changed(std::string path) {
    return with_text(Kind::PathChanged, std::move(path));
  }
  static TargetPreparationError size_overflow() {
    return TargetPreparationError(Kind::SizeOverflow);
  }
  static TargetPreparationError insufficient_space(std::uint64_t needed, std::uint64_t available);
  static TargetPreparationError bundle(ClientUpdateError e);
  static TargetPreparationError sparse(SparseError e);
  static TargetPreparationError repair_source(RepairSourceError e);
  static TargetPreparationError storage(const files::ContentFileError& e) {
    return with_text(Kind::Storage, e.text());
  }
  static TargetPreparationError storage_text(std::string text) {
    return with_text(Kind::Storage, std::move(text));
  }
  static TargetPreparationError io(platform::OsError e);

  Kind kind() const { return kind_; }
  TargetId target() const { return target_; }
  // The path or text the variant carries.
  const std::string& detail() const { return text_; }
  std::uint64_t needed() const { return needed_; }
  std::uint64_t available() const { return available_; }
  const platform::OsError& os_error() const { return io_; }
  // The carried error of Bundle, Sparse and RepairSource; null for the other variants.
  const ClientUpdateError* bundle_error() const { return bundle_.get(); }
  const SparseError* sparse_error() const { return sparse_.get(); }
  const RepairSourceError* repair_source_error() const { return repair_.get(); }

  std::string text() const;

 private:
  explicit TargetPreparationError(Kind kind) : kind_(kind) {}
  static TargetPreparationError with_text(Kind kind, std::string text);

  Kind kind_;
  TargetId target_ = TargetId::ClientCompact;
  std::string text_;
  std::uint64_t needed_ = 0;
  std::uint64_t available_ = 0;
  platform::OsError io_;
  std::shared_ptr<const ClientUpdateError> bundle_;
  std::shared_ptr<const SparseError> sparse_;
  std::shared_ptr<const RepairSourceError> repair_;
};

// A repair-source error leaving target preparation.
inline TargetPreparationError wrap_repair_source_error(RepairSourceError e) {
  return TargetPreparationError::repair_source(std::move(e));
}

}  // namespace qelvo::install
