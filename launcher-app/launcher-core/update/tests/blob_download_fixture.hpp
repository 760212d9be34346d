// The fixture of the content blob download tests: a scratch folder with the blob cache, the local
// HTTPS service with a client that trusts it, a blob of pseudo-random bytes, and the download run
// with its progress recorded.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "launcher-core/update/blob_cache.hpp"
#include "launcher-core/update/blob_download.hpp"
#include "support.hpp"

namespace qelvo::update::testing {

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
      {
        std::lock_guard lock(mutex_);
        progress_.push_back(n);
      }
      progressed_.notify_all();
    };
    rq.progress_interval = progress_interval_;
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
  std::condition_variable progressed_;
  std::vector<std::uint64_t> progress_;
  std::chrono::milliseconds progress_interval_ = kProgressInterval;
};

}  // namespace qelvo::update::testing
