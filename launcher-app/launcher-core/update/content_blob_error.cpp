#include "launcher-core/update/content_blob_error.hpp"

#include "platform/base/utf8.hpp"

namespace qelvo::update {

ContentBlobError ContentBlobError::with_text(Kind kind, std::string text) {
  ContentBlobError e(kind);
  e.text_ = std::move(text);
  return e;
}

ContentBlobError ContentBlobError::http_status(std::uint16_t status) {
  ContentBlobError e(Kind::HttpStatus);
  e.status_ = status;
  return e;
}

ContentBlobError ContentBlobError::size_mismatch(std::uint64_t expected, std::uint64_t got) {
  ContentBlobError e(Kind::SizeMismatch);
  e.expected_ = expected;
  e.got_ = got;
  return e;
}

ContentBlobError ContentBlobError::api(api::ApiError error) {
  ContentBlobError e(Kind::Api);
  e.api_ = std::move(error);
  return e;
}

ContentBlobError ContentBlobError::io(platform::OsError error) {
  ContentBlobError e(Kind::Io);
  e.io_ = std::move(error);
  return e;
}

std::string ContentBlobError::text() const {
  std::string t;
  switch (kind_) {
    case Kind::InvalidBlobIdentity:
      t = "launcher content blob identity is invalid";
      break;
    case Kind::SessionUnauthorized:
      t = "launcher content session is no longer authorized";
      break;
    case Kind::TemporarilyUnavailable:
      t = "client data download is temporarily unavailable: " + text_;
      break;
    case Kind::HttpStatus:
      t = "launcher content asset returned HTTP " + api::format_http_status(status_);
      break;
    case Kind::InvalidHeaders:
      t = "launcher content asset headers are invalid";
      break;
    case Kind::InvalidContentRange:
      t = "launcher content asset Content-Range is invalid";
      break;
    case Kind::SizeMismatch:
      t = "launcher content blob size mismatch (expected " + std::to_string(expected_) +
          ", got " + std::to_string(got_) + ")";
      break;
    case Kind::DigestMismatch:
      t = "launcher content blob SHA-256 mismatch";
      break;
    case Kind::ConflictingFinalName:
      t = "launcher content cache final name has conflicting bytes";
      break;
    case Kind::WorkerFailed:
      t = "launcher content verification worker failed: " + text_;
      break;
    case Kind::Api:
      t = "launcher content API failed: " + (api_ ? api_->text() : std::string());
      break;
    case Kind::Storage:
      t = "launcher content storage failed: " + text_;
      break;
    case Kind::Io:
      t = "launcher content I/O failed: " + io_.text();
      break;
  }
  return utf8::to_valid(t, utf8::Substitute::EachSubpart);
}

}  // namespace qelvo::update
