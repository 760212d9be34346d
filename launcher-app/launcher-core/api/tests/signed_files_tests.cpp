/*
 * Checks how a signed file is fetched: the bytes are handed over only when status, content type,
 * encoding, declared length, real length and ETag all agree. Each test starts from a well-formed
 * answer, spoils one property and compares the resulting text. The fixture's fetch scripts the
 * answer, takes path, type, limit and operation from the file's spec, and goes through the call
 * with or without a session token. A result has two layers: an error, or a success that may hold
 * no bytes when the file is allowed to be absent.
 */
#include <gtest/gtest.h>

#include "api_test_support.hpp"
#include "launcher-core/api/signed_files.hpp"
#include "platform/base/sha256.hpp"

namespace qelvo::api::testing {
namespace {

constexpr const char* kInvalid = "the Login service returned an invalid response: ";
const std::string kManifest = "Login content manifest (GET /content/manifest)";
const std::string kSignature = "Login content signature (GET /content/manifest.minisig)";

// The expected tag is strong, quoted and in lower-case hex; the ETag test shows that other
// spellings of the same hash are refused.
std::string etag_of(const std::string& bytes) { return "\"sha256-" + sha256::hex_of(bytes).value() + "\""; }

// A well-formed answer for a signed file.
Answer signed_answer(const std::string& bytes, const std::string& type) {
  Answer a = Answer::bytes(bytes, type);
  a.headers.emplace_back("ETag", etag_of(bytes));
  return a;
}

class ApiSignedFilesTest : public ServiceTest {
 protected:
  SignedFileResult fetch(const SignedFileSpec& spec, Answer answer, bool with_token = true) {
    // The answer is scripted under the spec's own path, so it meets the request built from the
    // same spec a few lines below.
    service().script("GET", spec.path, std::move(answer));
    ApiClient client = make_client();
    auto url = api_endpoint_url(client.base_url(), spec.path);
    EXPECT_TRUE(url);
    // The token decides more than a header: with it, 401 and the reset code are read as session
    // errors, and without it a 401 is just an unexpected status.
    if (with_token) {
      return get_signed_file_with_token(client, url->serialized,
                                        SecretString(secrets().access_token), spec.content_type,
                                        spec.size_limit, spec.absent_allowed, spec.operation);
    }
    return get_signed_file(client, url->serialized, spec.content_type, spec.size_limit,
                           spec.absent_allowed, spec.operation);
  }
  std::string manifest_outcome(Answer answer) {
    auto r = fetch(kContentManifestFile, std::move(answer));
    if (!r) return text_of(r.error());
    // Reached only on success, where an empty optional means that the service answered 404 for a
    // file that may be absent.
    return *r ? "bytes" : "absent";
  }
};

// 23 bytes; the length tests below derive their wrong lengths from this size.
const std::string kBody = R"({"schema":2,"files":[]})";

TEST_F(ApiSignedFilesTest, DeliversTheSignedBytesAndSendsTheRightHeaders) {
  auto r = fetch(kContentManifestFile, signed_answer(kBody, "application/json"));
  ASSERT_TRUE(r) << text_of(r.error());
  ASSERT_TRUE(*r);
  EXPECT_EQ(**r, kBody);
  auto seen = service().requests_to("GET", "/content/manifest");
  ASSERT_EQ(seen.size(), 1u);
  // The length and the hash are checked against the bytes as sent, so a compressed body could
  // match neither.
  EXPECT_EQ(seen[0].header("Accept-Encoding"), "identity");
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer " + secrets().access_token);
  EXPECT_EQ(seen[0].header("User-Agent"), "qelvo-launcher/0.3.20");
  EXPECT_EQ(seen[0].header("Accept"), "*/*");

  // Drops the first fetch from the record; the update signature is then fetched without a token,
  // and no Authorization header may appear.
  service().clear_requests();
  auto update = fetch(kUpdateSignatureFile, signed_answer("sig", "application/octet-stream"),
                      /*with_token=*/false);
  ASSERT_TRUE(update);
  auto public_seen = service().requests_to("GET", "/update/manifest.minisig");
  ASSERT_EQ(public_seen.size(), 1u);
  EXPECT_FALSE(public_seen[0].header("Authorization"));
  EXPECT_EQ(public_seen[0].header("Accept-Encoding"), "identity");
}

TEST_F(ApiSignedFilesTest, ConnectionIsUsableAgainAfterAFramedBody) {
  for (int i = 0; i < 3; ++i) {
    auto r = fetch(kContentManifestFile, signed_answer(kBody, "application/json"));
    ASSERT_TRUE(r) << text_of(r.error());
  }
}

TEST_F(ApiSignedFilesTest, ContentType) {
  // The type is compared exactly: a parameter or another letter case is already a mismatch.
  const std::string invalid = kInvalid + kManifest + " content type is invalid";
  EXPECT_EQ(manifest_outcome(signed_answer(kBody, "application/json; charset=utf-8")), invalid);
  EXPECT_EQ(manifest_outcome(signed_answer(kBody, "Application/JSON")), invalid);
  EXPECT_EQ(manifest_outcome(signed_answer(kBody, "application/octet-stream")), invalid);
  // Built by hand with a correct ETag, so the missing content type is the only thing wrong.
  Answer none;
  none.body = kBody;
  none.headers.emplace_back("ETag", etag_of(kBody));
  EXPECT_EQ(manifest_outcome(none), invalid);
}

TEST_F(ApiSignedFilesTest, ContentEncoding) {
  const std::string invalid = kInvalid + kManifest + " content encoding is invalid";
  Answer upper = signed_answer(kBody, "application/json");
  upper.headers.emplace_back("Content-Encoding", "IDENTITY");
  EXPECT_EQ(manifest_outcome(upper), "bytes");
  Answer twice = signed_answer(kBody, "application/json");
  // Repeated headers are fine as long as each one says identity, in any letter case; further down,
  // a single other coding among them is enough for a refusal.
  twice.headers.emplace_back("Content-Encoding", "identity");
  twice.headers.emplace_back("Content-Encoding", "Identity");
  EXPECT_EQ(manifest_outcome(twice), "bytes");
  Answer gzip = signed_answer(kBody, "application/json");
  gzip.headers.emplace_back("Content-Encoding", "gzip");
  EXPECT_EQ(manifest_outcome(gzip), invalid);
  Answer mixed = signed_answer(kBody, "application/json");
  mixed.headers.emplace_back("Content-Encoding", "identity");
  mixed.headers.emplace_back("Content-Encoding", "br");
  EXPECT_EQ(manifest_outcome(mixed), invalid);
}

TEST_F(ApiSignedFilesTest, ContentLength) {
  const std::string invalid = kInvalid + kManifest + " length is invalid";
  for (const char* text : {"0", "-5", "12a", "1048577", "", "+", "-", "4294967296"}) {
    Answer a = signed_answer(kBody, "application/json");
    // Changes the header alone; the body stays at its 23 bytes. The texts cover zero, signs
    // without digits, trailing letters, an empty value, one byte over 1 MiB, and 2^32, which would
    // wrap to 0 in 32 bits.
    a.content_length = text;
    EXPECT_EQ(manifest_outcome(a), invalid) << "Content-Length: " << text;
  }
  Answer plus = signed_answer(kBody, "application/json");
  // A leading plus sign is accepted when digits follow, while the bare sign in the list above is
  // not.
  plus.content_length = "+" + std::to_string(kBody.size());
  EXPECT_EQ(manifest_outcome(plus), "bytes");
  Answer chunked = signed_answer(kBody, "application/json");
  // A chunked answer declares no length, and that is refused like a wrong one.
  chunked.mode = Answer::BodyMode::Chunked;
  EXPECT_EQ(manifest_outcome(chunked), invalid);
  Answer empty = signed_answer("", "application/json");
  EXPECT_EQ(manifest_outcome(empty), invalid);
}

TEST_F(ApiSignedFilesTest, OversizeIsRefusedBeforeItsBodyIsRead) {
  // 16385 bytes sent in pieces 400 ms apart, the whole body over 6 s by the service's schedule:
  // a refusal that waited for the body would be the client's 1.5 s whole-request time-out
  // instead, whatever the speed of either side. The length refused is the declared one.
  const std::string big(16385, 's');
  Answer a = signed_answer(big, "application/octet-stream");
  // 16385 bytes make 17 pieces, the last holding a single byte, so 16 gaps of 400 ms add up to 6.4
  // s.
  a.piece_size = 1024;
  a.piece_delay = std::chrono::milliseconds(400);
  auto r = fetch(kContentSignatureFile, a);
  ASSERT_FALSE(r);
  EXPECT_EQ(text_of(r.error()), kInvalid + kSignature + " length is invalid");
  // 16384 bytes are accepted, so the limit itself is still allowed.
  EXPECT_TRUE(fetch(kContentSignatureFile,
                    signed_answer(std::string(16384, 's'), "application/octet-stream")));
}

TEST_F(ApiSignedFilesTest, BodyLongerOrShorterThanDeclared) {
  Answer longer = signed_answer(kBody, "application/json");
  // Declares 20 bytes for a body of 23. The excess is what gets reported, not a wrong hash.
  longer.content_length = std::to_string(kBody.size() - 3);
  EXPECT_EQ(manifest_outcome(longer), kInvalid + kManifest + " is too large");
  // A body that ends before its declared length is a wrong answer, not a transfer to repeat:
  // cut right after the head, midway, one byte short, and midway in slow pieces.
  const std::string short_body = kInvalid + kManifest + " length does not match its response";
  for (std::size_t cut_after : {std::size_t{0}, std::size_t{5}, kBody.size() - 1}) {
    Answer cut = signed_answer(kBody, "application/json");
    cut.mode = Answer::BodyMode::CutOff;
    cut.cut_after = cut_after;
    EXPECT_EQ(manifest_outcome(cut), short_body) << "cut after " << cut_after;
  }
  Answer slow_cut = signed_answer(kBody, "application/json");
  slow_cut.mode = Answer::BodyMode::CutOff;
  slow_cut.cut_after = 9;
  // Nine bytes in pieces of three arrive as three separate reads, so the shortfall must be found
  // across reads and not just in the first one.
  slow_cut.piece_size = 3;
  slow_cut.piece_delay = std::chrono::milliseconds(20);
  EXPECT_EQ(manifest_outcome(slow_cut), short_body);
}

// The callers repeat only what is Unavailable: a short body (a release route cut by the service)
// is answered after one request, and so is a body longer than declared.
TEST_F(ApiSignedFilesTest, WrongLengthIsNotRepeated) {
  ApiClient client = make_client();
  auto url = api_endpoint_url(client.base_url(), kUpdateSignatureFile.path);
  ASSERT_TRUE(url);
  // Wraps the fetch the way a repeating caller does, so the request count below shows whether the
  // error was treated as worth a second try.
  const auto fetch_repeating = [&] {
    return with_one_repeat([&] {
      return get_signed_file(client, url->serialized, kUpdateSignatureFile.content_type,
                             kUpdateSignatureFile.size_limit, kUpdateSignatureFile.absent_allowed,
                             kUpdateSignatureFile.operation);
    });
  };
  const std::string sig = "untrusted comment: x\nRWQ";
  const std::string name = "launcher update signature (GET /update/manifest.minisig)";
  struct Case {
    Answer answer;
    std::string text;
  };
  Answer cut = signed_answer(sig, "application/octet-stream");
  cut.mode = Answer::BodyMode::CutOff;
  cut.cut_after = 4;
  Answer longer = signed_answer(sig, "application/octet-stream");
  // Declares 23 of the 24 bytes, the smallest possible excess.
  longer.content_length = std::to_string(sig.size() - 1);
  const Case cases[] = {{cut, kInvalid + name + " length does not match its response"},
                        {longer, kInvalid + name + " is too large"}};
  for (const Case& c : cases) {
    // Starts each case with an empty record; otherwise the second case would count the first one's
    // request too.
    service().clear_requests();
    service().script("GET", kUpdateSignatureFile.path, c.answer);
    auto r = fetch_repeating();
    ASSERT_FALSE(r);
    EXPECT_EQ(text_of(r.error()), c.text);
    EXPECT_EQ(service().requests_to("GET", kUpdateSignatureFile.path).size(), 1u);
  }
}

TEST_F(ApiSignedFilesTest, ETag) {
  const std::string mismatch = kInvalid + kManifest + " ETag does not match its bytes";
  std::string hex = sha256::hex_of(kBody).value();
  std::string upper = hex;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // In order: no quotes, a weak tag, upper-case hex, no sha256 prefix, an empty value, and a
  // well-formed tag for other bytes.
  const std::string wrong_tags[] = {"sha256-" + hex,
                                    "W/\"sha256-" + hex + "\"",
                                    "\"sha256-" + upper + "\"",
                                    "\"" + hex + "\"",
                                    "",
                                    "\"sha256-" + sha256::hex_of("other").value() + "\""};
  for (const auto& tag : wrong_tags) {
    // Uses the plain answer, because signed_answer would already have added the correct tag.
    Answer a = Answer::bytes(kBody, "application/json");
    a.headers.emplace_back("ETag", tag);
    EXPECT_EQ(manifest_outcome(a), mismatch) << tag;
  }
  EXPECT_EQ(manifest_outcome(Answer::bytes(kBody, "application/json")),
            kInvalid + kManifest + " ETag is missing");
  Answer non_ascii = Answer::bytes(kBody, "application/json");
  // A value with non-ASCII bytes counts as no tag at all, so the text is "missing" and not a
  // mismatch.
  non_ascii.headers.emplace_back("ETag", "\"sha256-\xc3\xa9\"");
  EXPECT_EQ(manifest_outcome(non_ascii), kInvalid + kManifest + " ETag is missing");
}

TEST_F(ApiSignedFilesTest, StatusTable) {
  Answer not_found;
  not_found.status = 404;
  EXPECT_EQ(manifest_outcome(not_found), "absent");
  auto update_manifest = fetch(kUpdateManifestFile, not_found, false);
  ASSERT_TRUE(update_manifest);
  // The outer result is a success and the optional inside is empty: for a manifest, 404 means that
  // there is none.
  EXPECT_FALSE(*update_manifest);
  // A signature may not be absent, so the same 404 is an error here.
  auto content_signature = fetch(kContentSignatureFile, not_found);
  ASSERT_FALSE(content_signature);
  EXPECT_EQ(text_of(content_signature.error()),
            kInvalid + kSignature + " returned HTTP 404 Not Found");
  auto update_signature = fetch(kUpdateSignatureFile, not_found, false);
  ASSERT_FALSE(update_signature);
  EXPECT_EQ(text_of(update_signature.error()),
            std::string(kInvalid) +
                "launcher update signature (GET /update/manifest.minisig) returned HTTP 404 Not "
                "Found");

  EXPECT_EQ(manifest_outcome(Answer::json(401, "{}")), "the retained session is no longer valid");
  EXPECT_EQ(manifest_outcome(Answer::json(403, R"({"error":"password_reset_required"})")),
            "You must reset your password before you can play.");
  // No token was sent, so a 401 says nothing about a session and is reported as a plain status.
  auto public_401 = fetch(kUpdateManifestFile, Answer::json(401, "{}"), false);
  ASSERT_FALSE(public_401);
  EXPECT_EQ(text_of(public_401.error()),
            std::string(kInvalid) +
                "launcher update manifest (GET /update/manifest) returned HTTP 401 Unauthorized");

  Answer not_modified;
  // The request asks for the file unconditionally, so 304 is an unexpected answer and not a sign
  // that nothing changed.
  not_modified.status = 304;
  EXPECT_EQ(manifest_outcome(not_modified),
            kInvalid + kManifest + " returned HTTP 304 Not Modified");
  Answer no_content;
  // A 2xx status is not enough: 204 is refused by its status before the missing headers are looked
  // at.
  no_content.status = 204;
  EXPECT_EQ(manifest_outcome(no_content), kInvalid + kManifest + " returned HTTP 204 No Content");
  EXPECT_EQ(manifest_outcome(Answer::json(503, "{}")),
            kManifest + " is unavailable (HTTP 503 Service Unavailable; attempts: 1)");
  Answer slow = signed_answer(kBody, "application/json");
  slow.delay = std::chrono::milliseconds(4000);
  EXPECT_EQ(manifest_outcome(slow), kManifest + " is unavailable (request timed out; attempts: 1)");
}

}  // namespace
}  // namespace qelvo::api::testing
