// The four small signed files (content manifest and signature, launcher update manifest and
// signature). They must arrive exactly as they were signed: no content encoding, a declared length
// within the file's limit, and an ETag naming the SHA-256 of the bytes.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "launcher-core/api/api_client.hpp"
#include "platform/base/result.hpp"
#include "platform/base/secret.hpp"
#include "platform/os/error.hpp"

namespace qelvo::api {

// The fixed data of one signed file.
struct SignedFileSpec {
  ApiOperation operation;
  std::string_view path;
  std::string_view content_type;
  std::size_t size_limit;
  bool absent_allowed;  // a 404 means "not published"
};

inline constexpr SignedFileSpec kContentManifestFile{
    ApiOperation::ContentManifest, "/content/manifest", "application/json", 1048576, true};
inline constexpr SignedFileSpec kContentSignatureFile{ApiOperation::ContentSignature,
                                                      "/content/manifest.minisig",
                                                      "application/octet-stream", 16384, false};
inline constexpr SignedFileSpec kUpdateManifestFile{
    ApiOperation::UpdateManifest, "/update/manifest", "application/json", 65536, true};
inline constexpr SignedFileSpec kUpdateSignatureFile{ApiOperation::UpdateSignature,
                                                     "/update/manifest.minisig",
                                                     "application/octet-stream", 16384, false};

// The body bytes; none when the file is not published (404 with `absent_allowed`).
using SignedFileResult = Result<std::optional<std::string>, ApiError>;

// The wait before the one repeat of a signed file that was Unavailable.
inline constexpr std::chrono::milliseconds kSignedFileRetryDelay{150};

// Runs `attempt` (one GET of a signed file); when it fails Unavailable, waits
// kSignedFileRetryDelay and runs it once more, and a second Unavailable reports 2 attempts. Any
// other answer ends it at once.
SignedFileResult with_one_repeat(const std::function<SignedFileResult()>& attempt);

// A content file: sent with the session's access token; 401 and 403 read the error body.
SignedFileResult get_signed_file_with_token(const ApiClient& client, const std::string& url,
                                            const SecretString& access_token,
                                            std::string_view content_type, std::size_t size_limit,
                                            bool absent_allowed, ApiOperation operation,
                                            const std::atomic<bool>* cancel = nullptr);

// An update file: public, no token.
SignedFileResult get_signed_file(const ApiClient& client, const std::string& url,
                                 std::string_view content_type, std::size_t size_limit,
                                 bool absent_allowed, ApiOperation operation,
                                 const std::atomic<bool>* cancel = nullptr);

// The checks of a 200 answer's head (type, encoding, length, ETag present) in their order; none
// when they pass, else the error. `declared` receives the length.
std::optional<ApiError> check_signed_file_head(const ResponseHead& head,
                                               std::string_view content_type,
                                               std::size_t size_limit, ApiOperation operation,
                                               std::size_t& declared);

// "\"sha256-" + 64 lower-case hex digits of the SHA-256 of `bytes` + "\"", or the digest's failure.
Result<std::string, platform::OsError> expected_etag(std::string_view bytes);

}  // namespace qelvo::api
