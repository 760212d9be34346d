// The error of all sparse-v1 work: reading and checking a blob, rebuilding the game archive over
// its pristine base, publishing the result. Every text begins with "launcher sparse-v1".
#pragma once

#include <cstdint>
#include <string>

#include "launcher-core/files/content_file_error.hpp"
#include "platform/os/error.hpp"

namespace qelvo::install {

class SparseError {
 public:
  enum class Kind : std::uint8_t {
    ArtifactInvalid,     // "launcher sparse-v1 artifact is invalid: {}"
    InvalidMagic,        // "launcher sparse-v1 representation has invalid magic"
    HeaderInvalid,       // "launcher sparse-v1 header is invalid: {}"
    HeaderNotCanonical,  // "launcher sparse-v1 header is not canonical sorted ASCII JSON"
    EndedEarly,          // "launcher sparse-v1 {} ended early"
    TrailingData,        // "launcher sparse-v1 representation has trailing data"
    BaseTrailingData,    // "launcher sparse-v1 base has trailing data"
    BaseNotRegularFile,  // "launcher sparse-v1 base handle is not a regular file"
    Cancelled,           // "launcher sparse-v1 reconstruction was cancelled"
    IdentityMismatch,    // "launcher sparse-v1 {} identity does not match"
    SizeMismatch,        // "launcher sparse-v1 {} size mismatch: expected {}, got {}"
    Overflow,            // "launcher sparse-v1 {} overflowed u64"
    OutputPathUnsafe,    // "launcher sparse-v1 output path is unsafe: {}"
    OutputExists,        // "launcher sparse-v1 refuses to replace existing output: {}"
    CleanupFailed,       // "launcher sparse-v1 failed and could not remove its stage {}: {}; cleanup failed: {}"
    PublicationFailed,   // "launcher sparse-v1 publication failed; inspect stage {} and output {}: {}"
    Json,                // "launcher sparse-v1 JSON is invalid: {}"
    StoragePath,         // "launcher sparse-v1 storage path is invalid: {}"
    Io,                  // "launcher sparse-v1 I/O failed: {}"
  };

  static SparseError artifact_invalid(std::string reason) {
    return with(Kind::ArtifactInvalid, std::move(reason));
  }
  static SparseError invalid_magic() { return SparseError(Kind::InvalidMagic); }
  static SparseError header_invalid(std::string reason) {
    return with(Kind::HeaderInvalid, std::move(reason));
  }
  static SparseError header_not_canonical() { return SparseError(Kind::HeaderNotCanonical); }
  static SparseError ended_early(std::string part) { return with(Kind::EndedEarly, std::move(part)); }
  static SparseError trailing_data() { return SparseError(Kind::TrailingData); }
  static SparseError base_trailing_data() { return SparseError(Kind::BaseTrailingData); }
  static SparseError base_not_regular_file() { return SparseError(Kind::BaseNotRegularFile); }
  static SparseError cancelled() { return SparseError(Kind::Cancelled); }
  static SparseError identity_mismatch(std::string part) {
    return with(Kind::IdentityMismatch, std::move(part));
  }
  static SparseError size_mismatch(std::string part, std::uint64_t expected, std::uint64_t got);
  static SparseError overflow(std::string part) { return with(Kind::Overflow, std::move(part)); }
  static SparseError output_path_unsafe(std::string path) {
    return with(Kind::OutputPathUnsafe, std::move(path));
  }
  static SparseError output_exists(std::string path) {
    return with(Kind::OutputExists, std::move(path));
  }
  static SparseError cleanup_failed(std::string stage, std::string error, std::string cleanup);
  static SparseError publication_failed(std::string stage, std::string output, std::string error);
  // `reader_text`: the JSON reader's message with its position.
  static SparseError json(std::string reader_text) { return with(Kind::Json, std::move(reader_text)); }
  static SparseError storage_path(std::string text) {
    return with(Kind::StoragePath, std::move(text));
  }
  static SparseError storage(const files::ContentFileError& e) { return storage_path(e.text()); }
  static SparseError io(platform::OsError e);

  Kind kind() const { return kind_; }
  // The part name, reason, path or first text the variant carries.
  const std::string& detail() const { return first_; }
  const std::string& second() const { return second_; }
  const std::string& third() const { return third_; }
  std::uint64_t expected() const { return expected_; }
  std::uint64_t actual() const { return actual_; }
  const platform::OsError& os_error() const { return io_; }

  std::string text() const;

 private:
  explicit SparseError(Kind kind) : kind_(kind) {}
  static SparseError with(Kind kind, std::string first);

  Kind kind_;
  std::string first_;
  std::string second_;
  std::string third_;
  std::uint64_t expected_ = 0;
  std::uint64_t actual_ = 0;
  platform::OsError io_;
};

// The sparse storage error of a safe-file failure.
inline SparseError sparse_storage_path_error(const files::ContentFileError& e) {
  return SparseError::storage(e);
}

}  // namespace qelvo::install
