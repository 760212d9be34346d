// "verification-progress" as the assessment emits it.
#include <gtest/gtest.h>

#include <map>

#include "client_fixtures.hpp"
#include "launcher-core/assessment/progress.hpp"
#include "launcher-core/assessment/target_hash.hpp"
#include "launcher-core/files/safe_paths.hpp"
#include "platform/base/sha256.hpp"

namespace qelvo::assessment {
namespace {

using testing::ClientCase;
using testing::EventLog;
using testing::RecordedEvent;
using testing::world;

// Within a run of events of one target, completed never goes down and total stays the same.
void expect_monotonic(const std::vector<RecordedEvent>& events) {
  for (std::size_t i = 1; i < events.size(); ++i) {
    const auto& a = events[i - 1];
    const auto& b = events[i];
    if (a.target_id != b.target_id) continue;
    EXPECT_EQ(a.total, b.total) << b.target_id << " at event " << i;
    EXPECT_LE(a.completed, b.completed) << b.target_id << " at event " << i;
  }
}

TEST(AssessmentProgress, EventsFollowTheTargetsAndNeverGoBack) {
  ClientCase c;
  c.use_client(world().a2.dir + "/final");
  EventLog log;
  auto r = testing::assess(c, world().a2.release, &log);
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_FALSE(log.events.empty());
  expect_monotonic(log.events);

  std::vector<std::string> order;
  for (const auto& e : log.events) {
    if (order.empty() || order.back() != e.target_id) order.push_back(e.target_id);
    EXPECT_GT(e.completed, 0u) << "no event before the first block";
  }
  EXPECT_EQ(order, (std::vector<std::string>{"client-compact", "cry-render-d3d10", "cry-system",
                                             "game-pak"}));
  std::map<std::string, RecordedEvent> last;
  for (const auto& e : log.events) last[e.target_id] = e;
  for (const auto& [id, e] : last) EXPECT_EQ(e.completed, e.total) << id;
  EXPECT_LE(log.count("game-pak"), 101u);
}

TEST(ProgressContext, ThinsOutToOperationAndPercentageChanges) {
  std::vector<VerificationProgressEvent> sent;
  std::vector<std::string> forwarded;
  VerificationProgressContext context(
      [&](const VerificationProgressEvent& e) { sent.push_back(e); },
      [&](std::string_view op, std::string_view, std::uint64_t, std::uint64_t) {
        forwarded.emplace_back(op);
      });
  const std::uint64_t total = 300ull << 20;
  std::uint64_t steps = 0;
  for (std::uint64_t done = kTargetHashBlock; done <= total; done += kTargetHashBlock, ++steps) {
    context.emit("game-pak", "game-pak", done, total);
  }
  EXPECT_LE(sent.size(), 101u);
  EXPECT_EQ(sent.back().completed, total);
  EXPECT_EQ(forwarded.size(), steps) << "every step is forwarded";
  // Another operation id on the same target sends at once, even at the same percentage.
  context.emit("install-game-pak", "game-pak", total, total);
  EXPECT_EQ(sent.back().target_id, "game-pak");
  const std::size_t before = sent.size();
  context.emit("install-game-pak", "game-pak", total, total);
  EXPECT_EQ(sent.size(), before);
  context.emit("cry-system", "cry-system", 0, 0);
  EXPECT_EQ(sent.size(), before + 1);
  EXPECT_EQ(progress_percentage(5, 0), 0u);
  EXPECT_EQ(progress_percentage(~0ull, ~0ull), 100u);
  EXPECT_EQ(progress_percentage(~0ull, 3), 100u);
  EXPECT_EQ(progress_percentage(1, 3), 33u);
  EXPECT_EQ(progress_percentage(~0ull - 1, ~0ull), 99u);
  EXPECT_EQ(verification_progress_json({"game-pak", 5, 10}),
            "{\"completed\":5,\"targetId\":\"game-pak\",\"total\":10}");
}

TEST(ProgressContext, HashingReportsEveryBlockUnderTheModesOperationId) {
  qelvo::testing::TempDir dir;
  const std::string path = dir / "game_pak";
  const std::uint64_t size = 5 * kTargetHashBlock + 7;
  qelvo::testing::write_file(path, std::string(size, 'q'));
  auto file = files::open_regular_file(path);
  ASSERT_TRUE(file.ok());
  std::vector<std::pair<std::string, std::uint64_t>> steps;
  auto id = hash_target_with_progress(
      file->fd.get(), TargetId::GamePak, size, VerificationMode::Install,
      [&](std::string_view op, std::string_view target, std::uint64_t done, std::uint64_t total) {
        EXPECT_EQ(target, "game-pak");
        EXPECT_EQ(total, size);
        steps.emplace_back(std::string(op), done);
      });
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(id->size, size);
  EXPECT_EQ(id->sha256, sha256::hex_of(std::string(size, 'q')).value());
  ASSERT_EQ(steps.size(), 6u);
  EXPECT_EQ(steps.front(), std::make_pair(std::string("install-game-pak"), std::uint64_t{kTargetHashBlock}));
  EXPECT_EQ(steps.back().second, size);
}

}  // namespace
}  // namespace qelvo::assessment
