// The transfer checks of a content blob: response heads, Content-Range of 206 and 416 answers, the
// asset URL and the texts of failed transfers and of every ContentBlobError.
#include <gtest/gtest.h>

#include "launcher-core/update/asset_response.hpp"
#include "launcher-core/update/content_blob_error.hpp"
#include "launcher-core/url/url.hpp"

namespace qelvo::update {
namespace {

const std::string kDigest(64, 'a');
const files::FileIdentity kBlob{1000, kDigest};

api::ResponseHead head_with(std::vector<std::pair<std::string, std::string>> headers) {
  api::ResponseHead h;
  h.status = 200;
  for (auto& [n, v] : headers) h.headers.push_back(api::HttpHeader{n, v});
  return h;
}

std::vector<std::pair<std::string, std::string>> good_headers(std::string length = "1000") {
  return {{"Content-Type", "application/octet-stream"},
          {"ETag", "\"sha256-" + kDigest + "\""},
          {"Content-Length", length}};
}

TEST(AssetHeaders, TableOfHeads) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    std::uint64_t offset;
    bool accepted;
  };
  auto with = [](std::vector<std::pair<std::string, std::string>> h,
                 std::pair<std::string, std::string> extra) {
    h.push_back(std::move(extra));
    return h;
  };
  auto replace = [](std::vector<std::pair<std::string, std::string>> h, const std::string& name,
                    const std::string& value) {
    for (auto& [n, v] : h) {
      if (n == name) v = value;
    }
    return h;
  };
  const std::vector<Case> cases = {
      {"plain", good_headers(), 0, true},
      {"charset parameter",
       replace(good_headers(), "Content-Type", "application/octet-stream; charset=binary"), 0,
       false},
      {"type in capitals", replace(good_headers(), "Content-Type", "Application/Octet-Stream"), 0,
       false},
      {"identity upper case", with(good_headers(), {"Content-Encoding", "IDENTITY"}), 0, true},
      {"identity, gzip", with(good_headers(), {"Content-Encoding", "identity, gzip"}), 0, false},
      {"second encoding gzip",
       with(with(good_headers(), {"Content-Encoding", "identity"}), {"Content-Encoding", "gzip"}),
       0, false},
      {"etag without quotes", replace(good_headers(), "ETag", "sha256-" + kDigest), 0, false},
      {"weak etag", replace(good_headers(), "ETag", "W/\"sha256-" + kDigest + "\""), 0, false},
      {"etag upper case digest",
       replace(good_headers(), "ETag", "\"sha256-" + std::string(64, 'A') + "\""), 0, false},
      {"no length (chunked)",
       {{"Content-Type", "application/octet-stream"}, {"ETag", "\"sha256-" + kDigest + "\""}}, 0,
       false},
      {"length with plus", good_headers("+900"), 100, true},
      {"length of the whole blob on a resume", good_headers("1000"), 100, false},
      {"length with a control byte", good_headers("90\x01"), 100, false},
      {"length overflowing", good_headers("99999999999999999999"), 0, false},
      {"no type", {{"ETag", "\"sha256-" + kDigest + "\""}, {"Content-Length", "1000"}}, 0, false},
  };
  for (const Case& c : cases) {
    auto r = check_asset_response_headers(head_with(c.headers), kBlob, c.offset);
    EXPECT_EQ(r.ok(), c.accepted) << c.name;
    if (!r.ok()) {
      EXPECT_EQ(r.error().kind(), ContentBlobError::Kind::InvalidHeaders) << c.name;
    }
  }
}

TEST(AssetContentRange, PartialAnswers) {
  struct Case {
    std::optional<std::string> value;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"bytes 100-999/1000", true},  {"bytes 100-998/1000", false},
      {"bytes 0-999/1000", false},   {"bytes 100-999/*", false},
      {"Bytes 100-999/1000", false}, {std::nullopt, false},
      {"bytes +100-+999/+1000", true}, {"bytes 100-999/1000 ", false},
      {"bytes  100-999/1000", false},
  };
  for (const Case& c : cases) {
    std::optional<std::string_view> v;
    if (c.value) v = *c.value;
    auto r = parse_asset_content_range(v, 100, 1000);
    EXPECT_EQ(r.ok(), c.accepted) << (c.value ? *c.value : "<none>");
  }
}

TEST(AssetContentRange, RefusedRangeAnswers) {
  EXPECT_TRUE(content_range_matches_size(std::string_view("bytes */1000"), 1000));
  EXPECT_FALSE(content_range_matches_size(std::string_view("bytes */999"), 1000));
  EXPECT_FALSE(content_range_matches_size(std::nullopt, 1000));
}

TEST(AssetUrl, KeepsOnlyTheOriginOfTheBase) {
  auto base = url::parse("https://api.example.test:8443/some/path/").value();
  auto u = blob_asset_url(base, kDigest);
  ASSERT_TRUE(u);
  EXPECT_EQ(*u, "https://api.example.test:8443/content/assets/" + kDigest);
}

TEST(AssetTransferError, ReasonsAndAttempts) {
  api::HttpFailure timed_out{api::HttpFailure::Kind::Request};
  timed_out.timed_out = true;
  EXPECT_EQ(describe_asset_transfer_error(timed_out, 2).text(),
            "client data download is temporarily unavailable: asset request timed out; GET "
            "attempts: 2");
  api::HttpFailure refused{api::HttpFailure::Kind::Request};
  refused.connect_failed = true;
  EXPECT_EQ(describe_asset_transfer_error(refused, 1).text(),
            "client data download is temporarily unavailable: could not connect to the asset "
            "endpoint; GET attempts: 1");
  api::HttpFailure body{api::HttpFailure::Kind::Body};
  EXPECT_EQ(describe_asset_transfer_error(body, 3).text(),
            "client data download is temporarily unavailable: asset transfer failed: request or "
            "response body error; GET attempts: 3");
}

TEST(ContentBlobErrorTexts, EveryVariant) {
  EXPECT_EQ(ContentBlobError::invalid_blob_identity().text(),
            "launcher content blob identity is invalid");
  EXPECT_EQ(ContentBlobError::session_unauthorized().text(),
            "launcher content session is no longer authorized");
  EXPECT_EQ(ContentBlobError::http_status(404).text(),
            "launcher content asset returned HTTP 404 Not Found");
  EXPECT_EQ(ContentBlobError::http_status(599).text(),
            "launcher content asset returned HTTP 599 <unknown status code>");
  EXPECT_EQ(ContentBlobError::invalid_headers().text(), "launcher content asset headers are invalid");
  EXPECT_EQ(ContentBlobError::invalid_content_range().text(),
            "launcher content asset Content-Range is invalid");
  EXPECT_EQ(ContentBlobError::size_mismatch(10, 12).text(),
            "launcher content blob size mismatch (expected 10, got 12)");
  EXPECT_EQ(ContentBlobError::digest_mismatch().text(), "launcher content blob SHA-256 mismatch");
  EXPECT_EQ(ContentBlobError::conflicting_final_name().text(),
            "launcher content cache final name has conflicting bytes");
  EXPECT_EQ(ContentBlobError::worker_failed("x").text(),
            "launcher content verification worker failed: x");
  EXPECT_EQ(ContentBlobError::api(api::ApiError::password_reset_required()).text(),
            "launcher content API failed: " + api::ApiError::password_reset_required().text());
  EXPECT_EQ(ContentBlobError::storage(files::ContentFileError::unsafe_path("/a")).text(),
            "launcher content storage failed: launcher content path is redirected or unsafe: /a");
  EXPECT_EQ(ContentBlobError::io(platform::OsError::of(ENOSPC)).text(),
            "launcher content I/O failed: No space left on device (os error 28)");
}

}  // namespace
}  // namespace qelvo::update
