// What the managed update leaves in the player's client folder besides the managed files: the
// game archive's rebuild keeps one lock file of a fixed name, whatever the release, and no stage.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "flow_support.hpp"
#include "launcher-core/update/managed_update.hpp"

namespace qelvo::update {
namespace {

using namespace testing;

// Every entry under `folder`, as paths relative to it.
std::set<std::string> entries_under(const std::string& folder) {
  std::set<std::string> found;
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    found.insert(fs::relative(e.path(), folder).string());
  }
  return found;
}

// The entries of `folder` that the pristine client does not have.
std::set<std::string> added_entries(const std::string& folder) {
  const std::set<std::string> pristine = entries_under(world().pristine_client);
  std::set<std::string> added;
  for (const std::string& e : entries_under(folder)) {
    if (!pristine.contains(e)) added.insert(e);
  }
  return added;
}

const std::set<std::string> kRebuildSideFiles{".game_pak.qelvo-sparse.lock"};

// The pristine client updated to A1 (the game archive rebuilt over the pristine base), then to A2
// (rebuilt over A1's archive through the direct update): after each, the client folder holds the
// same one side file beside the managed files.
TEST(ClientSideFiles, ReleasesInARowLeaveOneSparseLock) {
  FlowScene s;
  ASSERT_EQ(added_entries(s.client().client()), std::set<std::string>{});
  for (const BuiltRelease* release : {&world().a1, &world().a2}) {
    SCOPED_TRACE(release->dir);
    s.serve(*release);
    auto r = run_managed_update(s.host(), s.env());
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_TRUE(r->installed);
    ASSERT_TRUE(s.client_is(*release));
    EXPECT_EQ(added_entries(s.client().client()), kRebuildSideFiles);
  }
}

// A client that an earlier build left with its sparse locks named after game_pak's managed stage of
// each release, and with the lock and half-written stage of an interrupted rebuild of A1: the
// update to A1 removes them all and leaves only the lock of the fixed name.
TEST(ClientSideFiles, AnEarlierBuildsSparseSideFilesGoWithTheNextRebuild) {
  FlowScene s;
  const auto former = [](const BuiltRelease& release, const char* suffix) {
    return "..game_pak.qelvo-v2-" + release.release.manifestSha256 + "-stage" + suffix;
  };
  const std::string root = s.client().client();
  write_file(root + "/" + former(world().e1, ".qelvo-sparse.lock"), "");
  write_file(root + "/" + former(world().a1, ".qelvo-sparse.lock"), "");
  write_file(root + "/" + former(world().a1, ".qelvo-sparse-stage"),
             read_file(world().pristine_client + "/game_pak").substr(0, 4096));
  ASSERT_EQ(added_entries(root).size(), 3u);
  s.serve(world().a1);
  auto r = run_managed_update(s.host(), s.env());
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_TRUE(s.client_is(world().a1));
  EXPECT_EQ(added_entries(root), kRebuildSideFiles);
}

}  // namespace
}  // namespace qelvo::update
