// The download of one content blob against the local HTTPS service: cache hits, resumes by byte
// range, retries and their budget, refusals, and what stays in the cache after each.
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "launcher-core/update/blob_cache.hpp"
#include "launcher-core/update/blob_download.hpp"
#include "support.hpp"

namespace qelvo::update {
namespace {

using namespace testing;
using test_service::Answer;

class BlobDownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = scratch_dir("blob");
    sc_ = start_service(dir_ / "trust");
    cache_ = (dir_ / "content-v2").string();
    blob_ = pseudo_random_bytes(7, 300000);
    id_ = identity_of(blob_);
    paths_ = blob_cache_paths(cache_, id_.sha256);
  }
  void TearDown() override {
    sc_.service.reset();
    fs::remove_all(dir_);
  }

  Result<DownloadedBlob, ContentBlobError> download() {
    BlobDownloadRequest rq;
    rq.identity = id_;
    rq.cache_dir = cache_;
    rq.api = sc_.api.get();
    rq.access_token = &token_;
    rq.progress = [this](std::uint64_t n) {
      std::lock_guard lock(mutex_);
      progress_.push_back(n);
    };
    return download_content_blob(rq);
  }
  void serve(Answer a) { sc_.service->script("GET", asset_path(id_), std::move(a)); }
  std::vector<test_service::RecordedRequest> gets() {
    return sc_.service->requests_to("GET", asset_path(id_));
  }
  void expect_published() {
    EXPECT_EQ(read_file(paths_.final_path), blob_);
    EXPECT_FALSE(exists(paths_.partial_path));
  }

  fs::path dir_;
  ServiceClient sc_;
  std::string cache_;
  std::string blob_;
  files::FileIdentity id_;
  BlobCachePaths paths_;
  SecretString token_{std::string_view("test-access-token")};
  std::mutex mutex_;
  std::vector<std::uint64_t> progress_;
};

TEST_F(BlobDownloadTest, FreshDownloadIsCheckedAndPublished) {
  serve(asset_answer(blob_));
  auto r = download();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->final_path, paths_.final_path);
  EXPECT_FALSE(r->partial_cleanup_failed);
  expect_published();
  auto requests = gets();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_FALSE(requests[0].header("Range"));
  EXPECT_EQ(requests[0].header("Accept-Encoding").value_or(""), "identity");
  EXPECT_EQ(requests[0].header("Authorization").value_or(""), "Bearer test-access-token");
  EXPECT_TRUE(exists(paths_.lock_path));
  ASSERT_FALSE(progress_.empty());
  EXPECT_EQ(progress_.back(), id_.size);
  for (std::size_t i = 1; i < progress_.size(); ++i) EXPECT_GE(progress_[i], progress_[i - 1]);
}

TEST_F(BlobDownloadTest, VerifiedCachedBlobNeedsNoRequest) {
  write_file(paths_.final_path, blob_);
  auto r = download();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(gets().empty());
  EXPECT_EQ(progress_, std::vector<std::uint64_t>{id_.size});
}

TEST_F(BlobDownloadTest, WrongCachedBlobIsReplaced) {
  std::string wrong = blob_;
  wrong[5] ^= 1;
  write_file(paths_.final_path, wrong);
  serve(asset_answer(blob_));
  ASSERT_TRUE(download());
  expect_published();
  EXPECT_EQ(gets().size(), 1u);
}

TEST_F(BlobDownloadTest, CompletePartialIsPublishedWithoutRequest) {
  write_file(paths_.partial_path, blob_);
  auto r = download();
  ASSERT_TRUE(r) << r.error().text();
  expect_published();
  EXPECT_TRUE(gets().empty());
}

TEST_F(BlobDownloadTest, EmptyOrOverlongPartialStartsFromZero) {
  for (const std::string& partial : {std::string(), blob_ + "x"}) {
    fs::remove_all(paths_.blobs_dir);
    sc_.service->clear_requests();
    write_file(paths_.partial_path, partial);
    serve(asset_answer(blob_));
    ASSERT_TRUE(download());
    expect_published();
    auto requests = gets();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_FALSE(requests[0].header("Range"));
  }
}

TEST_F(BlobDownloadTest, ResumeFetchesOnlyTheMissingTail) {
  write_file(paths_.partial_path, blob_.substr(0, 120000));
  serve(asset_answer(blob_));
  auto r = download();
  ASSERT_TRUE(r) << r.error().text();
  expect_published();
  auto requests = gets();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("Range").value_or(""), "bytes=120000-");
  EXPECT_EQ(requests[0].header("If-Range").value_or(""), "\"sha256-" + id_.sha256 + "\"");
  EXPECT_EQ(progress_.front(), 120000u);
}

TEST_F(BlobDownloadTest, ResumeAnsweredWithTheWholeBlobStartsOver) {
  write_file(paths_.partial_path, std::string(120000, 'z'));  // wrong bytes: must not survive
  Answer whole = asset_answer(blob_);
  whole.ranges = false;
  serve(whole);
  ASSERT_TRUE(download());
  expect_published();
  EXPECT_EQ(gets().size(), 1u);
}

TEST_F(BlobDownloadTest, RefusedRangeRestartsOnceAtOnce) {
  write_file(paths_.partial_path, blob_.substr(0, 1000));
  Answer refused = Answer::bytes("", "application/octet-stream");
  refused.status = 416;
  refused.headers.emplace_back("Content-Range", "bytes */" + std::to_string(id_.size));
  refused.times = 1;
  serve(refused);
  serve(asset_answer(blob_));
  ASSERT_TRUE(download());
  expect_published();
  auto requests = gets();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_TRUE(requests[0].header("Range"));
  EXPECT_FALSE(requests[1].header("Range"));
}

TEST_F(BlobDownloadTest, BrokenBodyResumesAfterTheBytesItKept) {
  Answer cut = asset_answer(blob_);
  cut.mode = Answer::BodyMode::CutOff;
  cut.cut_after = 100000;
  cut.times = 1;
  serve(cut);
  serve(asset_answer(blob_));
  auto r = download();
  ASSERT_TRUE(r) << r.error().text();
  expect_published();
  auto requests = gets();
  ASSERT_EQ(requests.size(), 2u);
  ASSERT_TRUE(requests[1].header("Range"));
  const std::string range = *requests[1].header("Range");
  EXPECT_TRUE(range.starts_with("bytes=")) << range;
  EXPECT_NE(range, "bytes=0-");
}

TEST_F(BlobDownloadTest, SecondBreakIsTemporarilyUnavailableAfterTwoAttempts) {
  Answer cut = asset_answer(blob_);
  cut.mode = Answer::BodyMode::CutOff;
  cut.cut_after = 100000;
  serve(cut);
  auto r = download();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ContentBlobError::Kind::TemporarilyUnavailable);
  EXPECT_TRUE(r.error().text().ends_with("; GET attempts: 2")) << r.error().text();
  EXPECT_EQ(gets().size(), 2u);
  EXPECT_TRUE(exists(paths_.partial_path));  // kept for the next run
  EXPECT_FALSE(exists(paths_.final_path));
}

TEST_F(BlobDownloadTest, TwoServerErrorsEndTheDownload) {
  serve(Answer::json(503, R"({"error":"down"})"));
  auto r = download();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "client data download is temporarily unavailable: asset endpoint returned HTTP 503 "
            "Service Unavailable; GET attempts: 2");
}

TEST_F(BlobDownloadTest, AttemptBudgetIsThreeRequests) {
  write_file(paths_.partial_path, blob_.substr(0, 1000));
  Answer refused = Answer::bytes("", "application/octet-stream");
  refused.status = 416;
  refused.headers.emplace_back("Content-Range", "bytes */" + std::to_string(id_.size));
  refused.times = 1;
  serve(refused);
  Answer cut = asset_answer(blob_);
  cut.mode = Answer::BodyMode::CutOff;
  cut.cut_after = 50000;
  serve(cut);
  auto r = download();
  ASSERT_FALSE(r);
  EXPECT_EQ(gets().size(), 3u);
  EXPECT_TRUE(r.error().text().ends_with("; GET attempts: 3")) << r.error().text();
}

TEST_F(BlobDownloadTest, SessionRefusals) {
  struct Case {
    int status;
    std::string body;
    std::string text;
  };
  const std::vector<Case> cases = {
      {401, R"({"error":"unauthorized"})", "launcher content session is no longer authorized"},
      {403, R"({"error":"forbidden"})", "launcher content session is no longer authorized"},
      {403, R"({"error":"password_reset_required"})",
       "launcher content API failed: " + api::ApiError::password_reset_required().text()},
  };
  for (const Case& c : cases) {
    sc_.service->clear_routes();
    serve(Answer::json(c.status, c.body));
    auto r = download();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.text);
    EXPECT_FALSE(exists(paths_.final_path));
  }
}

TEST_F(BlobDownloadTest, MismatchingBytesAreRefusedAndNotPublished) {
  std::string other = blob_;
  other[id_.size / 2] ^= 0x40;
  Answer a = asset_answer(other);
  a.headers.back().second = "\"sha256-" + id_.sha256 + "\"";  // the right tag, the wrong bytes
  serve(a);
  auto r = download();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ContentBlobError::Kind::DigestMismatch);
  EXPECT_FALSE(exists(paths_.final_path));
  EXPECT_FALSE(exists(paths_.partial_path));
}

TEST_F(BlobDownloadTest, MoreBytesThanTheBlobAreNeverWritten) {
  Answer a = asset_answer(blob_ + std::string(5000, 'x'));
  a.headers.back().second = "\"sha256-" + id_.sha256 + "\"";
  a.content_length = std::to_string(id_.size);
  a.piece_size = 400000;  // the whole body in one piece
  serve(a);
  auto r = download();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ContentBlobError::Kind::SizeMismatch);
  EXPECT_EQ(r.error().expected(), id_.size);
  EXPECT_GT(r.error().got(), id_.size);
  EXPECT_FALSE(exists(paths_.final_path));
  if (exists(paths_.partial_path)) EXPECT_LE(fs::file_size(paths_.partial_path), id_.size);
}

TEST_F(BlobDownloadTest, RefusedHeadsWriteNothing) {
  struct Case {
    Answer answer;
    ContentBlobError::Kind kind;
  };
  Answer typed = asset_answer(blob_);
  typed.headers[0].second = "application/json";
  Answer ranged = asset_answer(blob_);
  ranged.ranges = false;
  ranged.headers.emplace_back("Content-Range", "bytes 0-299999/300000");
  Answer partial = asset_answer(blob_);
  partial.status = 206;
  partial.ranges = false;
  partial.headers.emplace_back("Content-Range", "bytes 0-299999/300000");
  Answer missing = Answer::json(404, R"({"error":"not_found"})");
  std::vector<Case> cases;
  cases.push_back({typed, ContentBlobError::Kind::InvalidHeaders});
  cases.push_back({ranged, ContentBlobError::Kind::InvalidContentRange});
  cases.push_back({partial, ContentBlobError::Kind::HttpStatus});
  cases.push_back({missing, ContentBlobError::Kind::HttpStatus});
  for (const Case& c : cases) {
    sc_.service->clear_routes();
    serve(c.answer);
    auto r = download();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), c.kind) << r.error().text();
    EXPECT_FALSE(exists(paths_.partial_path));
    EXPECT_FALSE(exists(paths_.final_path));
  }
}

TEST_F(BlobDownloadTest, SizesOutsideTheBoundAreRefusedFirst) {
  for (std::uint64_t size : {std::uint64_t{0}, kMaxBlobSize + 1}) {
    id_.size = size;
    auto r = download();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ContentBlobError::Kind::InvalidBlobIdentity);
  }
  EXPECT_TRUE(gets().empty());
  EXPECT_FALSE(exists(paths_.blobs_dir));
}

TEST_F(BlobDownloadTest, CachedLinkIsStorageError) {
  fs::create_directories(paths_.blobs_dir);
  write_file(dir_ / "elsewhere", blob_);
  fs::create_symlink(dir_ / "elsewhere", paths_.final_path);
  auto r = download();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ContentBlobError::Kind::Storage);
}

// A partial file that is a second name of another file of the user is never resumed into: the
// other file keeps its bytes, the error names the partial path, and nothing is published.
TEST_F(BlobDownloadTest, PartialWithASecondNameIsRefusedAndTheOtherFileKept) {
  fs::create_directories(paths_.blobs_dir);
  const std::string notes = "my notes\n";
  write_file(dir_ / "notes.txt", notes);
  fs::create_hard_link(dir_ / "notes.txt", paths_.partial_path);
  serve(asset_answer(blob_));
  auto r = download();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "launcher content storage failed: launcher content path is redirected or unsafe: " +
                paths_.partial_path);
  EXPECT_EQ(read_file(dir_ / "notes.txt"), notes);
  EXPECT_EQ(fs::hard_link_count(dir_ / "notes.txt"), 2u);
  EXPECT_FALSE(exists(paths_.final_path));
}

TEST_F(BlobDownloadTest, ProgressIsCoalesced) {
  blob_ = pseudo_random_bytes(9, 4 << 20);
  id_ = identity_of(blob_);
  paths_ = blob_cache_paths(cache_, id_.sha256);
  Answer a = asset_answer(blob_);
  a.piece_size = 4096;
  serve(a);
  ASSERT_TRUE(download());
  // 1024 pieces of the body; progress is handed on far less often, and ends at the size.
  EXPECT_LT(progress_.size(), 100u);
  EXPECT_EQ(progress_.back(), id_.size);
}

}  // namespace
}  // namespace qelvo::update
