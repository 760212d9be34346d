// The error of every content-blob operation: the cache, the response checks and the download. Each
// variant has one fixed text; the variant order is fixed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "launcher-core/api/api_error.hpp"
#include "launcher-core/files/content_file_error.hpp"
#include "platform/os/error.hpp"

namespace qelvo::update {

class ContentBlobError {
 public:
  enum class Kind : std::uint8_t {
    InvalidBlobIdentity,     // "launcher content blob identity is invalid"
    SessionUnauthorized,     // "launcher content session is no longer authorized"
    TemporarilyUnavailable,  // "client data download is temporarily unavailable: {}"
    HttpStatus,              // "launcher content asset returned HTTP {}"
    InvalidHeaders,          // "launcher content asset headers are invalid"
    InvalidContentRange,     // "launcher content asset Content-Range is invalid"
    SizeMismatch,            // "launcher content blob size mismatch (expected {}, got {})"
    DigestMismatch,          // "launcher content blob SHA-256 mismatch"
    ConflictingFinalName,    // "launcher content cache final name has conflicting bytes"
    WorkerFailed,            // "launcher content verification worker failed: {}"
    Api,                     // "launcher content API failed: {}"
    Storage,                 // "launcher content storage failed: {}"
    Io,                      // "launcher content I/O failed: {}"
  };

  static ContentBlobError invalid_blob_identity() { return ContentBlobError(Kind::InvalidBlobIdentity); }
  static ContentBlobError session_unauthorized() { return ContentBlobError(Kind::SessionUnauthorized); }
  static ContentBlobError temporarily_unavailable(std::string reason) {
    return with_text(Kind::TemporarilyUnavailable, std::move(reason));
  }
  static ContentBlobError http_status(std::uint16_t status);
  static ContentBlobError invalid_headers() { return ContentBlobError(Kind::InvalidHeaders); }
  static ContentBlobError invalid_content_range() {
    return ContentBlobError(Kind::InvalidContentRange);
  }
  static ContentBlobError size_mismatch(std::uint64_t expected, std::uint64_t got);
  static ContentBlobError digest_mismatch() { return ContentBlobError(Kind::DigestMismatch); }
  static ContentBlobError conflicting_final_name() {
    return ContentBlobError(Kind::ConflictingFinalName);
  }
  // `description`: why the job could not deliver a result.
  static ContentBlobError worker_failed(std::string description) {
    return with_text(Kind::WorkerFailed, std::move(description));
  }
  static ContentBlobError api(api::ApiError error);
  static ContentBlobError storage(const files::ContentFileError& error) {
    return with_text(Kind::Storage, error.text());
  }
  static ContentBlobError io(platform::OsError error);

  Kind kind() const { return kind_; }
  std::uint16_t status() const { return status_; }            // HttpStatus
  std::uint64_t expected() const { return expected_; }        // SizeMismatch
  std::uint64_t got() const { return got_; }                  // SizeMismatch
  const std::string& detail() const { return text_; }         // text payloads
  const api::ApiError* api_error() const { return api_ ? &*api_ : nullptr; }  // Api
  const platform::OsError& os_error() const { return io_; }   // Io

  // The display text; always valid UTF-8.
  std::string text() const;

 private:
  explicit ContentBlobError(Kind kind) : kind_(kind) {}
  static ContentBlobError with_text(Kind kind, std::string text);
  Kind kind_;
  std::uint16_t status_ = 0;
  std::uint64_t expected_ = 0;
  std::uint64_t got_ = 0;
  std::string text_;
  std::optional<api::ApiError> api_;
  platform::OsError io_;
};

}  // namespace qelvo::update
