// The keyring entry's operations keep nothing behind: many reads, writes and removals against the
// real keyring of the test session bus leave the live heap where it was after a warm-up.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdio>

#include "live_heap.hpp"
#include "session_test_support.hpp"

namespace qelvo::session::testing {
namespace {

using qelvo::testing::live_heap_bytes;

// Each round makes four keyring calls (a few milliseconds each). A call that kept what its released
// items queue would keep some hundred bytes per item: tens of kilobytes over the rounds.
constexpr int kWarmUpRounds = 10;
constexpr int kRounds = 50;
constexpr std::size_t kGrowthLimit = 16 * 1024;

TEST(SessionKeyringMemoryTest, ReadsWritesAndRemovalsLeaveNoHeapGrowth) {
  std::shared_ptr<SecretServiceEntry> entry = open_test_entry();
  const SecretString secret("{\"username\":\"player\",\"refreshToken\":\"kept\"}");
  // One round: a write that creates the entry, one that replaces its secret, a read, a removal
  // and a read of the removed entry.
  auto round = [&] {
    ASSERT_TRUE(entry->set_secret(secret));
    ASSERT_TRUE(entry->set_secret(secret));
    auto read = entry->get_secret();
    ASSERT_TRUE(read) << read.error().text();
    ASSERT_EQ(read->view(), secret.view());
    ASSERT_TRUE(entry->delete_secret());
    auto gone = entry->get_secret();
    ASSERT_FALSE(gone);
    ASSERT_EQ(gone.error().kind(), StoreFailure::Kind::NoEntry);
  };
  for (int i = 0; i < kWarmUpRounds; ++i) ASSERT_NO_FATAL_FAILURE(round());
  const std::size_t before = live_heap_bytes();
  for (int i = 0; i < kRounds; ++i) ASSERT_NO_FATAL_FAILURE(round());
  const std::size_t after = live_heap_bytes();
  const std::size_t growth = after > before ? after - before : 0;
  std::printf("live heap: %zu bytes before, %zu after %d rounds\n", before, after, kRounds);
  EXPECT_LT(growth, kGrowthLimit) << growth << " bytes kept over " << kRounds << " rounds";
}

}  // namespace
}  // namespace qelvo::session::testing
