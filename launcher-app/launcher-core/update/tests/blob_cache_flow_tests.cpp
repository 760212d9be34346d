// The blob cache as an update run meets it: what a player's files in the cache folder can and
// cannot do to the run.
#include <gtest/gtest.h>

#include <string>

#include "flow_support.hpp"
#include "launcher-core/update/blob_cache.hpp"
#include "launcher-core/update/managed_update.hpp"

namespace qelvo::update {
namespace {

using namespace testing;

// Every blob's partial name is a second name of one file of the player: the update is not stopped
// by it, neither now nor on the next run (the cache's names are dropped, the blobs fetched whole),
// and the player's file keeps its bytes.
TEST(BlobCacheInAnUpdate, PartialNamesSharedWithAnotherFileDoNotStopTheUpdate) {
  FlowScene s;
  s.serve(world().a1);
  const fs::path notes = s.client().data() + "/notes.txt";
  const std::string kept = "my notes\n";
  write_file(notes, kept);
  std::size_t planted = 0;
  for (const auto& entry : fs::directory_iterator(world().a1.dir + "/blobs")) {
    const std::string sha256 = entry.path().filename().string();
    const BlobCachePaths paths = blob_cache_paths(s.env().blob_cache_dir, sha256);
    fs::create_directories(paths.blobs_dir);
    fs::create_hard_link(notes, paths.partial_path);
    ++planted;
  }
  ASSERT_GT(planted, 0u);

  std::string failures;
  bool updated = false;
  for (int run = 0; run < 2 && !updated; ++run) {
    auto r = run_managed_update(s.host(), s.env());
    updated = r.ok();
    if (!r) failures += r.error().text() + "\n";
  }
  ASSERT_TRUE(updated) << failures;
  EXPECT_TRUE(s.client_is(world().a1));
  EXPECT_EQ(s.host().state.disposition.value_or(""), "ready");
  EXPECT_EQ(read_file(notes), kept);
  EXPECT_LT(fs::hard_link_count(notes), planted + 1);  // the downloaded blobs' names are gone
}

}  // namespace
}  // namespace qelvo::update
