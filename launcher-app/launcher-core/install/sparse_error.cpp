#include "launcher-core/install/sparse_error.hpp"

namespace qelvo::install {

SparseError SparseError::with(Kind kind, std::string first) {
  SparseError e(kind);
  e.first_ = std::move(first);
  return e;
}

SparseError SparseError::size_mismatch(std::string part, std::uint64_t expected,
                                       std::uint64_t got) {
  SparseError e = with(Kind::SizeMismatch, std::move(part));
  e.expected_ = expected;
  e.actual_ = got;
  return e;
}

SparseError SparseError::cleanup_failed(std::string stage, std::string error,
                                        std::string cleanup) {
  SparseError e = with(Kind::CleanupFailed, std::move(stage));
  e.second_ = std::move(error);
  e.third_ = std::move(cleanup);
  return e;
}

SparseError SparseError::publication_failed(std::string stage, std::string output,
                                            std::string error) {
  SparseError e = with(Kind::PublicationFailed, std::move(stage));
  e.second_ = std::move(output);
  e.third_ = std::move(error);
  return e;
}

SparseError SparseError::io(platform::OsError error) {
  SparseError e(Kind::Io);
  e.io_ = std::move(error);
  return e;
}

std::string SparseError::text() const {
  const std::string p = "launcher sparse-v1 ";
  switch (kind_) {
    case Kind::ArtifactInvalid:
      return p + "artifact is invalid: " + first_;
    case Kind::InvalidMagic:
      return p + "representation has invalid magic";
    case Kind::HeaderInvalid:
      return p + "header is invalid: " + first_;
    case Kind::HeaderNotCanonical:
      return p + "header is not canonical sorted ASCII JSON";
    case Kind::EndedEarly:
      return p + first_ + " ended early";
    case Kind::TrailingData:
      return p + "representation has trailing data";
    case Kind::BaseTrailingData:
      return p + "base has trailing data";
    case Kind::BaseNotRegularFile:
      return p + "base handle is not a regular file";
    case Kind::Cancelled:
      return p + "reconstruction was cancelled";
    case Kind::IdentityMismatch:
      return p + first_ + " identity does not match";
    case Kind::SizeMismatch:
      return p + first_ + " size mismatch: expected " + std::to_string(expected_) + ", got " +
             std::to_string(actual_);
    case Kind::Overflow:
      return p + first_ + " overflowed u64";
    case Kind::OutputPathUnsafe:
      return p + "output path is unsafe: " + files::display_path(first_);
    case Kind::OutputExists:
      return p + "refuses to replace existing output: " + files::display_path(first_);
    case Kind::CleanupFailed:
      return p + "failed and could not remove its stage " + files::display_path(first_) + ": " +
             second_ + "; cleanup failed: " + third_;
    case Kind::PublicationFailed:
      return p + "publication failed; inspect stage " + files::display_path(first_) +
             " and output " + files::display_path(second_) + ": " + third_;
    case Kind::Json:
      return p + "JSON is invalid: " + first_;
    case Kind::StoragePath:
      return p + "storage path is invalid: " + first_;
    case Kind::Io:
      break;
  }
  return p + "I/O failed: " + io_.text();
}

}  // namespace qelvo::install
