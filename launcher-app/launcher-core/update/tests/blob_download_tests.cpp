// The download of one content blob against the local HTTPS service: cache hits, resumes by byte
// range, retries and their budget, refusals, and what stays in the cache after each.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "launcher-core/update/blob_cache.hpp"
#include "launcher-core/update/blob_download.hpp"
#include "launcher-core/update/blob_test_hooks.hpp"
#include "launcher-core/url/url.hpp"
#include "blob_download_fixture.hpp"
#include "platform/os/replace_test_hooks.hpp"
#include "support.hpp"

namespace qelvo::update {
namespace {

using namespace testing;
using test_service::Answer;

// No rising count passes on the interval's account within a test's run: the counts passed on are
// exactly those the download owes whatever the speed (the first, each start again lower, the end).
constexpr std::chrono::milliseconds kNoIntervalInTheRun = std::chrono::hours(24);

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

// A refusal whose head declares an empty body is complete with its head. The service then keeps
// the connection open and silent (the gate opens only once the row has been judged), and the
// client has the product's own read time-out: a download that waited for a body byte would not
// answer within the row's bound, which is far below that time-out. A 401's body is never read, so
// its pass holds whatever the framing does: it is a guard row; the 403's body is read, and its
// pass is the one a framing fault fails.
TEST_F(BlobDownloadTest, AnEmptyRefusalOnAHeldConnectionAnswersAtOnce) {
  api::ApiClientOptions options;  // the product's time-outs
  options.trusted_roots = sc_.service->ca_pem();
  sc_.api = std::make_shared<const api::ApiClient>(
      api::new_api_client(url::parse(sc_.service->base_url()).value(), options).value());
  struct Row {
    const char* name;
    int status;
  };
  const Row rows[] = {{"empty 403", 403}, {"guard: 401 (body never read)", 401}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    sc_.service->clear_routes();
    std::future<Result<DownloadedBlob, ContentBlobError>> answered;
    test_service::ScopedGate rest(*sc_.service, "empty-refusal");
    serve(Answer::empty_held_open(row.status, rest.name()));
    answered = std::async(std::launch::async, [this] { return download(); });
    EXPECT_TRUE(answered.wait_for(std::chrono::seconds(20)) == std::future_status::ready)
        << "the download waited for a body its head declared empty";
    rest.open();  // the row is judged: a download still waiting for the body ends now
    auto r = answered.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "launcher content session is no longer authorized");
    EXPECT_FALSE(exists(paths_.final_path));
    EXPECT_FALSE(exists(paths_.partial_path));
    EXPECT_EQ(gets().size(), 1u);
    sc_.service->clear_requests();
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
  if (exists(paths_.partial_path)) {
    EXPECT_LE(fs::file_size(paths_.partial_path), id_.size);
  }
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

// A partial file that is a second name of another file of the user is neither resumed into nor
// published: only the cache's name goes, the other file keeps its bytes and its own inode, and the
// blob is fetched whole into a new file.
TEST_F(BlobDownloadTest, PartialWithASecondNameIsDroppedAndTheOtherFileKept) {
  struct Case {
    std::string name;
    std::string other;  // the other file's bytes
  };
  const std::vector<Case> cases = {
      {"shorter than the blob (would be resumed)", "my notes\n"},
      {"the whole blob (would be published at once)", blob_},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(paths_.blobs_dir);
    sc_.service->clear_requests();
    fs::create_directories(paths_.blobs_dir);
    const fs::path other = dir_ / "notes.txt";
    fs::remove(other);
    write_file(other, c.other);
    fs::create_hard_link(other, paths_.partial_path);
    serve(asset_answer(blob_));
    auto r = download();
    EXPECT_TRUE(r) << r.error().text();
    EXPECT_EQ(read_file(other), c.other);
    EXPECT_EQ(fs::hard_link_count(other), 1u);
    if (!r) continue;
    expect_published();
    EXPECT_EQ(fs::hard_link_count(paths_.final_path), 1u);
    auto requests = gets();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_FALSE(requests[0].header("Range"));
  }
}

// A 416 to a range request restarts once; a second 416 ends the download with HttpStatus 416,
// whether it answers the whole-blob request that follows or a later range request.
TEST_F(BlobDownloadTest, SecondRefusedRangeIsHttpStatus416) {
  Answer refused = Answer::bytes("", "application/octet-stream");
  refused.status = 416;
  refused.headers.emplace_back("Content-Range", "bytes */" + std::to_string(id_.size));
  Answer refused_once = refused;
  refused_once.times = 1;
  Answer cut = asset_answer(blob_);
  cut.mode = Answer::BodyMode::CutOff;
  cut.cut_after = 50000;
  cut.times = 1;
  struct Case {
    std::string name;
    std::vector<Answer> answers;
    std::vector<bool> ranged;  // per GET sent
  };
  const std::vector<Case> cases = {
      {"416 to the whole-blob request", {refused}, {true, false}},
      {"416 to the range request after a broken body",
       {refused_once, cut, refused},
       {true, false, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(paths_.blobs_dir);
    sc_.service->clear_routes();
    sc_.service->clear_requests();
    write_file(paths_.partial_path, blob_.substr(0, 1000));
    for (const Answer& a : c.answers) serve(a);
    auto r = download();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ContentBlobError::Kind::HttpStatus);
    EXPECT_EQ(r.error().status(), 416);
    EXPECT_EQ(r.error().text(), "launcher content asset returned HTTP 416 Range Not Satisfiable");
    auto requests = gets();
    ASSERT_EQ(requests.size(), c.ranged.size());
    for (std::size_t i = 0; i < requests.size(); ++i) {
      EXPECT_EQ(requests[i].header("Range").has_value(), c.ranged[i]) << "GET " << i + 1;
    }
    EXPECT_FALSE(exists(paths_.final_path));
  }
}

#ifdef QELVO_TEST_HOOKS
// Sets the seam run just before the publishing link, for one scope.
class BeforePublish {
 public:
  explicit BeforePublish(std::function<void(const std::string&)> hook) {
    blob_test_hooks::set_before_publish(std::move(hook));
  }
  ~BeforePublish() { blob_test_hooks::set_before_publish({}); }
  BeforePublish(const BeforePublish&) = delete;
  BeforePublish& operator=(const BeforePublish&) = delete;
};

// Sets the file system's hard links as missing (FAT and exFAT through a userspace driver), for one
// scope.
class WithoutHardLinks {
 public:
  explicit WithoutHardLinks(bool without) {
    platform::replace_test_hooks::set_without_hard_links(without);
  }
  ~WithoutHardLinks() { platform::replace_test_hooks::set_without_hard_links(false); }
  WithoutHardLinks(const WithoutHardLinks&) = delete;
  WithoutHardLinks& operator=(const WithoutHardLinks&) = delete;
};

// Where the file system has no hard links, the verified partial file itself takes the free final
// name: the blob is published with one name and nothing is left to clean up.
TEST_F(BlobDownloadTest, WithoutHardLinksThePartialFileMovesToTheFinalName) {
  WithoutHardLinks without(true);
  serve(asset_answer(blob_));
  auto r = download();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_FALSE(r->partial_cleanup_failed);
  expect_published();
  EXPECT_EQ(fs::hard_link_count(paths_.final_path), 1u);
  EXPECT_EQ(gets().size(), 1u);
}

// The final name appears between the look at the cache and the publishing link or, on a file system
// without hard links, the publishing move (another writer that ignores the lock): neither replaces
// it, and what is there is re-checked: the blob itself is accepted; other bytes are
// ConflictingFinalName, a link there is the re-check's storage error; either way the final name
// keeps what it holds and the verified partial file stays.
TEST_F(BlobDownloadTest, FinalNameAppearingBeforeTheLinkIsRecheckedAndNeverReplaced) {
  std::string other = blob_;
  other[10] ^= 1;
  write_file(dir_ / "elsewhere", blob_);
  struct Case {
    std::string name;
    std::optional<std::string> bytes;  // a file with these bytes; none: a link to "elsewhere"
    std::optional<ContentBlobError::Kind> error;
  };
  const std::vector<Case> cases = {
      {"the blob itself", blob_, std::nullopt},
      {"other bytes of the same size", other, ContentBlobError::Kind::ConflictingFinalName},
      {"a shorter file", blob_.substr(0, 1000), ContentBlobError::Kind::ConflictingFinalName},
      {"a link to the blob's bytes", std::nullopt, ContentBlobError::Kind::Storage},
  };
  for (const bool links : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + (links ? "" : " without hard links"));
      WithoutHardLinks without(!links);
      fs::remove_all(paths_.blobs_dir);
      sc_.service->clear_requests();
      serve(asset_answer(blob_));
      int calls = 0;
      BeforePublish hook([&](const std::string& final_path) {
        ++calls;
        if (c.bytes) {
          write_file(final_path, *c.bytes);
        } else {
          fs::create_symlink(dir_ / "elsewhere", final_path);
        }
      });
      auto r = download();
      EXPECT_EQ(calls, 1);
      EXPECT_EQ(gets().size(), 1u);
      if (!c.error) {
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_FALSE(r->partial_cleanup_failed);
        expect_published();
        continue;
      }
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), *c.error) << r.error().text();
      if (c.error == ContentBlobError::Kind::ConflictingFinalName) {
        EXPECT_EQ(r.error().text(), "launcher content cache final name has conflicting bytes");
      }
      if (c.bytes) {
        EXPECT_EQ(read_file(paths_.final_path), *c.bytes);
        EXPECT_EQ(fs::hard_link_count(paths_.final_path), 1u);
      } else {
        EXPECT_TRUE(fs::is_symlink(paths_.final_path));
      }
      EXPECT_EQ(read_file(paths_.partial_path), blob_);
    }
  }
}
#endif

TEST_F(BlobDownloadTest, ProgressIsCoalesced) {
  blob_ = pseudo_random_bytes(9, 4 << 20);
  id_ = identity_of(blob_);
  paths_ = blob_cache_paths(cache_, id_.sha256);
  Answer a = asset_answer(blob_);
  a.piece_size = 4096;
  serve(a);
  progress_interval_ = kNoIntervalInTheRun;
  ASSERT_TRUE(download());
  // Hundreds of pieces of the body; between the first count and the end none is handed on.
  EXPECT_EQ(progress_, (std::vector<std::uint64_t>{0, id_.size}));
}

// A count between the first and the end is handed on once the interval has passed, while the
// download goes on. The answer's head waits at a gate until the interval has passed since the
// first count (handed on before the request), so the first piece of the body arrives after it
// whatever the speed; the rest of the body waits at a second gate until the test has seen a count
// of that piece handed on.
TEST_F(BlobDownloadTest, ACountIsHandedOnOnceTheIntervalHasPassed) {
  constexpr std::chrono::milliseconds kShortInterval{20};
  constexpr std::size_t kFirstPiece = 4096;
  std::future<Result<DownloadedBlob, ContentBlobError>> downloaded;
  test_service::ScopedGate head(*sc_.service, "head");
  test_service::ScopedGate rest(*sc_.service, "rest");
  Answer a = asset_answer(blob_);
  a.gate = head.name();
  a.piece_size = kFirstPiece;
  a.body_gate = rest.name();
  a.body_gate_after = kFirstPiece;
  serve(a);
  progress_interval_ = kShortInterval;
  downloaded = std::async(std::launch::async, [this] { return download(); });
  ASSERT_TRUE(head.wait_until_held(1, std::chrono::seconds(60)));
  std::this_thread::sleep_for(kShortInterval);
  head.open();
  ASSERT_TRUE(rest.wait_until_held(1, std::chrono::seconds(60)));
  {
    std::unique_lock lock(mutex_);
    const bool between = progressed_.wait_for(lock, std::chrono::seconds(60), [this] {
      return !progress_.empty() && progress_.back() > 0 && progress_.back() < id_.size;
    });
    ASSERT_TRUE(between) << "no count of the body's first piece was handed on while the rest was "
                            "held";
    EXPECT_EQ(progress_.front(), 0u);
    EXPECT_LE(progress_.back(), kFirstPiece);
  }
  rest.open();
  auto r = downloaded.get();
  ASSERT_TRUE(r) << r.error().text();
  expect_published();
  EXPECT_EQ(progress_.back(), id_.size);
  for (std::size_t i = 1; i < progress_.size(); ++i) EXPECT_GE(progress_[i], progress_[i - 1]);
}

// The counts handed on per download: where it starts, every start again from byte 0 (shown at
// once, lower than what was shown before), and the end.
TEST_F(BlobDownloadTest, ProgressShowsWhereEachAttemptStarts) {
  const std::uint64_t size = id_.size;
  Answer whole = asset_answer(blob_);
  whole.ranges = false;
  Answer refused = Answer::bytes("", "application/octet-stream");
  refused.status = 416;
  refused.headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
  refused.times = 1;
  Answer cut = asset_answer(blob_);
  cut.mode = Answer::BodyMode::CutOff;
  cut.cut_after = 100000;
  cut.times = 1;
  struct Case {
    std::string name;
    std::optional<std::string> partial;
    std::vector<Answer> answers;
    ::testing::Matcher<const std::vector<std::uint64_t>&> progress;
  };
  const std::vector<Case> cases = {
      {"fresh", std::nullopt, {asset_answer(blob_)}, ::testing::ElementsAre(0u, size)},
      {"resumed",
       blob_.substr(0, 120000),
       {asset_answer(blob_)},
       ::testing::ElementsAre(120000u, size)},
      {"resumed after a broken body",
       std::nullopt,
       {cut, asset_answer(blob_)},
       ::testing::ElementsAre(0u, size)},
      {"range answered with the whole blob",
       blob_.substr(0, 120000),
       {whole},
       ::testing::ElementsAre(120000u, ::testing::Lt(120000u), size)},
      {"range refused",
       blob_.substr(0, 1000),
       {refused, asset_answer(blob_)},
       ::testing::ElementsAre(1000u, 0u, size)},
  };
  progress_interval_ = kNoIntervalInTheRun;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(paths_.blobs_dir);
    sc_.service->clear_routes();
    progress_.clear();
    if (c.partial) write_file(paths_.partial_path, *c.partial);
    for (const Answer& a : c.answers) serve(a);
    auto r = download();
    ASSERT_TRUE(r) << r.error().text();
    expect_published();
    EXPECT_THAT(progress_, c.progress);
  }
}

}  // namespace
}  // namespace qelvo::update
