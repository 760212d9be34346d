#include "launcher-core/install/repair_source_error.hpp"

namespace qelvo::install {

RepairSourceError RepairSourceError::with(Kind kind, std::string first) {
  RepairSourceError e(kind);
  e.first_ = std::move(first);
  return e;
}

RepairSourceError RepairSourceError::numbers(Kind kind, std::uint64_t a, std::uint64_t b) {
  RepairSourceError e(kind);
  e.n1_ = a;
  e.n2_ = b;
  return e;
}

RepairSourceError RepairSourceError::size_mismatch(std::string what, std::uint64_t expected,
                                                   std::uint64_t got) {
  RepairSourceError e = with(Kind::SizeMismatch, std::move(what));
  e.n1_ = expected;
  e.n2_ = got;
  return e;
}

RepairSourceError RepairSourceError::stale_stage(std::string stage, std::string reason) {
  RepairSourceError e = with(Kind::StaleStage, std::move(stage));
  e.second_ = std::move(reason);
  return e;
}

RepairSourceError RepairSourceError::stage_cleanup_failed(std::string stage, std::string error,
                                                          std::string cleanup) {
  RepairSourceError e = with(Kind::StageCleanupFailed, std::move(stage));
  e.second_ = std::move(error);
  e.third_ = std::move(cleanup);
  return e;
}

RepairSourceError RepairSourceError::publication_failed(std::string stage, std::string output,
                                                        std::string reason) {
  RepairSourceError e = with(Kind::PublicationFailed, std::move(stage));
  e.second_ = std::move(output);
  e.third_ = std::move(reason);
  return e;
}

RepairSourceError RepairSourceError::committed_but_unverified(std::string output,
                                                              std::string reason) {
  RepairSourceError e = with(Kind::CommittedButUnverified, std::move(output));
  e.second_ = std::move(reason);
  return e;
}

RepairSourceError RepairSourceError::io(platform::OsError error) {
  RepairSourceError e(Kind::Io);
  e.io_ = std::move(error);
  return e;
}

RepairSourceError wrap_repair_source_error(const files::ContentFileError& e) {
  if (e.kind == files::ContentFileError::Kind::RefusesToReplace) {
    return RepairSourceError::refuses_to_replace(e.path);
  }
  return RepairSourceError::storage_path(e.text());
}

std::string RepairSourceError::text() const {
  const std::string p = "launcher repair source ";
  const auto num = [](std::uint64_t n) { return std::to_string(n); };
  switch (kind_) {
    case Kind::ArtifactInvalid:
      return p + "artifact is invalid: " + first_;
    case Kind::FrameRejected:
    case Kind::FrameInvalid:
      return p + "frame is invalid: " + first_;
    case Kind::TrailingData:
      return p + "has trailing or concatenated frame data";
    case Kind::EndedEarly:
      return p + first_ + " ended early";
    case Kind::IdentityMismatch:
      return p + first_ + " identity does not match";
    case Kind::SizeMismatch:
      return p + first_ + " size mismatch: expected " + num(n1_) + ", got " + num(n2_);
    case Kind::CompressedSizeOutOfRange:
      return p + "compressed size " + num(n1_) + " is outside 1..=" + num(n2_);
    case Kind::ExpandedBeyond:
      return p + "expanded beyond signed size " + num(n1_) + ": got at least " + num(n2_);
    case Kind::WindowTooLarge:
      return p + "window " + num(n1_) + " exceeds bounded maximum " + num(n2_);
    case Kind::Overflow:
      return p + first_ + " overflowed u64";
    case Kind::InsufficientHeadroom:
      return p + "has insufficient advisory disk headroom: need " + num(n1_) + ", have " +
             num(n2_);
    case Kind::Cancelled:
      return p + "was cancelled during " + first_;
    case Kind::PristineBaseNotRegular:
      return p + "pristine-base handle is not a regular file";
    case Kind::InputNotRegular:
      return p + "input handle is not a regular file";
    case Kind::UnsafeOutputPath:
      return p + "output path is unsafe: " + files::display_path(first_);
    case Kind::RefusesToReplace:
      return p + "refuses to replace existing output: " + files::display_path(first_);
    case Kind::StaleStage:
      return p + "could not clean stale stage " + files::display_path(first_) + ": " + second_;
    case Kind::StageCleanupFailed:
      return p + "failed and could not remove its stage " + files::display_path(first_) + ": " +
             second_ + "; cleanup failed: " + third_;
    case Kind::PublicationFailed:
      return p + "publication failed; inspect stage " + files::display_path(first_) +
             " and output " + files::display_path(second_) + ": " + third_;
    case Kind::CommittedButUnverified:
      return p + "committed output " + files::display_path(first_) +
             " but retained-handle verification failed: " + second_;
    case Kind::StoragePath:
      return p + "storage path is invalid: " + first_;
    case Kind::Io:
      break;
  }
  return p + "I/O failed: " + io_.text();
}

}  // namespace qelvo::install
