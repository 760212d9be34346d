// The download of one content blob through a proxy: fresh and resumed through a real one
// (tinyproxy tunnels the connection with CONNECT), and a proxy that refuses the tunnel, which keeps
// the partial file for the next attempt.
#include <gtest/gtest.h>

#include <string>

#include "blob_download_fixture.hpp"
#include "test-service/test_proxy.hpp"

namespace qelvo::update {
namespace {

using namespace testing;
using test_service::RefusingProxy;
using test_service::ScopedProxyEnvironment;
using test_service::TinyProxy;

// Bytes already in the partial file before the download.
class BlobDownloadThroughAProxyTest : public BlobDownloadTest,
                                      public ::testing::WithParamInterface<std::size_t> {};

TEST_P(BlobDownloadThroughAProxyTest, TheBlobArrivesAndOnlyTheMissingTailIsFetched) {
  const std::size_t kept = GetParam();
  TinyProxy proxy(sc_.service->port());
  ScopedProxyEnvironment env({{"HTTPS_PROXY", proxy.url()}});
  if (kept > 0) write_file(paths_.partial_path, blob_.substr(0, kept));
  serve(asset_answer(blob_));
  auto r = download();
  ASSERT_TRUE(r) << r.error().text();
  expect_published();
  auto requests = gets();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(
      requests[0].header("Range"),
      kept > 0 ? std::optional<std::string>("bytes=" + std::to_string(kept) + "-") : std::nullopt);
  EXPECT_EQ(progress_.front(), kept);
  EXPECT_EQ(proxy.tunnels_to(sc_.service->port()), 1u) << proxy.log();
}

INSTANTIATE_TEST_SUITE_P(FreshAndResumed, BlobDownloadThroughAProxyTest,
                         ::testing::Values(std::size_t{0}, std::size_t{120000}),
                         [](const auto& info) {
                           return info.param == 0 ? std::string("Fresh") : std::string("Resumed");
                         });

class BlobDownloadRefusedTunnelTest : public BlobDownloadTest,
                                      public ::testing::WithParamInterface<RefusingProxy::Refusal> {
};

TEST_P(BlobDownloadRefusedTunnelTest, IsAFailedConnectionThatKeepsThePartialFile) {
  RefusingProxy proxy(GetParam());
  ScopedProxyEnvironment env({{"HTTPS_PROXY", proxy.url()}});
  const std::string kept = blob_.substr(0, 120000);
  write_file(paths_.partial_path, kept);
  serve(asset_answer(blob_));
  auto r = download();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "client data download is temporarily unavailable: could not connect to the asset "
            "endpoint; GET attempts: 2");
  EXPECT_TRUE(read_file(paths_.partial_path) == kept) << "the partial file changed";
  EXPECT_FALSE(exists(paths_.final_path));
  EXPECT_EQ(proxy.requests(), 2u);
  EXPECT_TRUE(gets().empty());
}

INSTANTIATE_TEST_SUITE_P(Refusals, BlobDownloadRefusedTunnelTest,
                         ::testing::ValuesIn(RefusingProxy::all()),
                         [](const auto& info) { return RefusingProxy::name(info.param); });

}  // namespace
}  // namespace qelvo::update
