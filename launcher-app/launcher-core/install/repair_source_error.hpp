// The error of the repair source: the zstd copy of the pristine game archive, its frame rules,
// compression, restoration and their side files. Every text begins with "launcher repair source".
#pragma once

#include <cstdint>
#include <string>

#include "launcher-core/files/content_file_error.hpp"
#include "platform/os/error.hpp"

namespace qelvo::install {

class RepairSourceError {
 public:
  enum class Kind : std::uint8_t {
    ArtifactInvalid,           // "launcher repair source artifact is invalid: {}"
    FrameRejected,             // "launcher repair source frame is invalid: {}" (fixed reason)
    FrameInvalid,              // "launcher repair source frame is invalid: {}" (library/I-O text)
    TrailingData,              // "launcher repair source has trailing or concatenated frame data"
    EndedEarly,                // "launcher repair source {} ended early"
    IdentityMismatch,          // "launcher repair source {} identity does not match"
    SizeMismatch,              // "launcher repair source {} size mismatch: expected {}, got {}"
    CompressedSizeOutOfRange,  // "launcher repair source compressed size {} is outside 1..={}"
    ExpandedBeyond,            // "launcher repair source expanded beyond signed size {}: got at least {}"
    WindowTooLarge,            // "launcher repair source window {} exceeds bounded maximum {}"
    Overflow,                  // "launcher repair source {} overflowed u64"
    InsufficientHeadroom,      // "launcher repair source has insufficient advisory disk headroom: need {}, have {}"
    Cancelled,                 // "launcher repair source was cancelled during {}"
    PristineBaseNotRegular,    // "launcher repair source pristine-base handle is not a regular file"
    InputNotRegular,           // "launcher repair source input handle is not a regular file"
    UnsafeOutputPath,          // "launcher repair source output path is unsafe: {}"
    RefusesToReplace,          // "launcher repair source refuses to replace existing output: {}"
    StaleStage,                // "launcher repair source could not clean stale stage {}: {}"
    StageCleanupFailed,        // "launcher repair source failed and could not remove its stage {}: {}; cleanup failed: {}"
    PublicationFailed,         // "launcher repair source publication failed; inspect stage {} and output {}: {}"
    CommittedButUnverified,    // "launcher repair source committed output {} but retained-handle verification failed: {}"
    StoragePath,               // "launcher repair source storage path is invalid: {}"
    Io,                        // "launcher repair source I/O failed: {}"
  };

  static RepairSourceError artifact_invalid(std::string reason) {
    return with(Kind::ArtifactInvalid, std::move(reason));
  }
  static RepairSourceError frame_rejected(std::string reason) {
    return with(Kind::FrameRejected, std::move(reason));
  }
  static RepairSourceError frame_invalid(std::string text) {
    return with(Kind::FrameInvalid, std::move(text));
  }
  static RepairSourceError trailing_data() { return RepairSourceError(Kind::TrailingData); }
  static RepairSourceError ended_early(std::string what) {
    return with(Kind::EndedEarly, std::move(what));
  }
  static RepairSourceError identity_mismatch(std::string what) {
    return with(Kind::IdentityMismatch, std::move(what));
  }
  static RepairSourceError size_mismatch(std::string what, std::uint64_t expected,
                                         std::uint64_t got);
  static RepairSourceError compressed_size_out_of_range(std::uint64_t size, std::uint64_t bound) {
    return numbers(Kind::CompressedSizeOutOfRange, size, bound);
  }
  static RepairSourceError expanded_beyond(std::uint64_t signed_size, std::uint64_t count) {
    return numbers(Kind::ExpandedBeyond, signed_size, count);
  }
  static RepairSourceError window_too_large(std::uint64_t window, std::uint64_t maximum) {
    return numbers(Kind::WindowTooLarge, window, maximum);
  }
  static RepairSourceError overflow(std::string what) { return with(Kind::Overflow, std::move(what)); }
  static RepairSourceError insufficient_headroom(std::uint64_t need, std::uint64_t have) {
    return numbers(Kind::InsufficientHeadroom, need, have);
  }
  // `phase`: the phase's name in texts ("RestoringPristineBase", ...).
  static RepairSourceError cancelled(std::string phase) {
    return with(Kind::Cancelled, std::move(phase));
  }
  static RepairSourceError pristine_base_not_regular() {
    return RepairSourceError(Kind::PristineBaseNotRegular);
  }
  static RepairSourceError input_not_regular() { return RepairSourceError(Kind::InputNotRegular); }
  static RepairSourceError unsafe_output_path(std::string path) {
    return with(Kind::UnsafeOutputPath, std::move(path));
  }
  static RepairSourceError refuses_to_replace(std::string path) {
    return with(Kind::RefusesToReplace, std::move(path));
  }
  static RepairSourceError stale_stage(std::string stage, std::string reason);
  static RepairSourceError stage_cleanup_failed(std::string stage, std::string error,
                                                std::string cleanup);
  static RepairSourceError publication_failed(std::string stage, std::string output,
                                              std::string reason);
  static RepairSourceError committed_but_unverified(std::string output, std::string reason);
  static RepairSourceError storage_path(std::string text) {
    return with(Kind::StoragePath, std::move(text));
  }
  static RepairSourceError io(platform::OsError e);

  Kind kind() const { return kind_; }
  const std::string& detail() const { return first_; }
  const std::string& second() const { return second_; }
  const std::string& third() const { return third_; }
  std::uint64_t first_number() const { return n1_; }
  std::uint64_t second_number() const { return n2_; }
  const platform::OsError& os_error() const { return io_; }

  std::string text() const;

 private:
  explicit RepairSourceError(Kind kind) : kind_(kind) {}
  static RepairSourceError with(Kind kind, std::string first);
  static RepairSourceError numbers(Kind kind, std::uint64_t a, std::uint64_t b);

  Kind kind_;
  std::string first_;
  std::string second_;
  std::string third_;
  std::uint64_t n1_ = 0;
  std::uint64_t n2_ = 0;
  platform::OsError io_;
};

// A safe-file failure as the repair source reports it: RefusesToReplace keeps its path, every
// other kind becomes StoragePath with the error's text.
RepairSourceError wrap_repair_source_error(const files::ContentFileError& e);

// An error met inside the zstd library's streams: FrameInvalid with its text.
inline RepairSourceError repair_source_io_error(const platform::OsError& e) {
  return RepairSourceError::frame_invalid(e.text());
}

}  // namespace qelvo::install
