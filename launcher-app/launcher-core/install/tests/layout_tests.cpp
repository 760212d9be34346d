// The client layout check, the managed and stage paths, the release shape and the blob-path rule.
#include <gtest/gtest.h>
#include <unistd.h>

#include "launcher-core/install/client_layout.hpp"
#include "launcher-core/install/client_root.hpp"
#include "launcher-core/install/managed_targets.hpp"
#include "launcher-core/install/release_bundle.hpp"
#include "platform/base/sha256.hpp"
#include "support.hpp"

namespace qelvo::install {
namespace {

using namespace testing;
using content_v2::RepresentationKind;

// Builds small client trees in a temporary folder, bends them with links and missing folders, and
// compares what the install checks return, mostly down to the exact error text. The layout tests
// come first, then path building, which works on plain strings, then the release shape, the
// blob-path check and the root hash. Each test has its own temporary folder or in-memory release,
// so no state passes between them. Refusal tests start from a good client or release and break it
// in one way per case, so the expected text shows which check answers first.
TEST(ClientLayout, AcceptsAPlainClientAndUsesItsCanonicalRoot) {
  TempDir dir;
  make_client_folders(dir / "client");
  ASSERT_EQ(::symlink((dir / "client").c_str(), (dir / "via").c_str()), 0);
  ::mkdir((dir / "parent").c_str(), 0755);
  // This link points at the temporary folder itself, so parent/up/client crosses a link on the way
  // but ends in a real folder. That is accepted, and the root comes back without the link; a link
  // as the last part is refused in the next test.
  ASSERT_EQ(::symlink(dir.path().c_str(), (dir / "parent/up").c_str()), 0);
  auto layout = open_client_layout(dir / "parent/up/client");
  ASSERT_TRUE(layout) << layout.error().text();
  EXPECT_EQ(layout->root, dir / "client");
  // The trailing slash must not survive into the result: "client/" still gives "client/game_pak"
  // with a single slash.
  auto pak = game_pak_path(dir / "client/");
  ASSERT_TRUE(pak);
  EXPECT_EQ(pak.value(), dir / "client/game_pak");
}

TEST(ClientLayout, RefusesLinksMissingFoldersAndFilesWithStorageErrors) {
  TempDir dir;
  make_client_folders(dir / "client");
  ASSERT_EQ(::symlink((dir / "client").c_str(), (dir / "link").c_str()), 0);
  make_client_folders(dir / "nodb");
  ::rmdir((dir / "nodb/game/db").c_str());
  // rmdir takes only empty folders, so game/db has to go before game.
  make_client_folders(dir / "nobin");
  ::rmdir((dir / "nobin/bin32").c_str());
  ::rmdir((dir / "nobin/game/db").c_str());
  ::rmdir((dir / "nobin/game").c_str());
  write_file(dir / "file", "x");
  // Two families of text are expected. A link, a plain file or a path with ".." is called
  // redirected or unsafe and named as it was given, while anything absent gives the system's "No
  // such file" text without a path.
  struct Case {
    std::string path;
    std::string text;
  } cases[] = {
      {dir / "link", "client update storage failed: launcher content path is redirected or unsafe: " +
                         (dir / "link")},
      {dir / "missing",
       "client update storage failed: launcher content I/O failed: No such file or directory (os error 2)"},
      {dir / "file", "client update storage failed: launcher content path is redirected or unsafe: " +
                         (dir / "file")},
      {dir / "nodb",
       "client update storage failed: launcher content I/O failed: No such file or directory (os error 2)"},
      {dir / "nobin",
       "client update storage failed: launcher content I/O failed: No such file or directory (os error 2)"},
      {"rel/../x", "client update storage failed: launcher content path is redirected or unsafe: rel/../x"},
  };
  for (const auto& c : cases) {
    auto layout = open_client_layout(c.path);
    ASSERT_FALSE(layout) << c.path;
    EXPECT_EQ(layout.error().kind(), ClientUpdateError::Kind::Storage);
    EXPECT_EQ(layout.error().text(), c.text) << c.path;
  }
  // bin32 is looked at before game: replacing it with a link is what is reported.
  ::rmdir((dir / "client/bin32").c_str());
  // The link leads to a real folder of the same client, and it is still refused: being a link is
  // enough, wherever it points.
  ASSERT_EQ(::symlink((dir / "client/game").c_str(), (dir / "client/bin32").c_str()), 0);
  auto layout = open_client_layout(dir / "client");
  ASSERT_FALSE(layout);
  EXPECT_NE(layout.error().text().find("/client/bin32"), std::string::npos);
}

TEST(ManagedTargets, PathsStageNamesAndProgressIds) {
  const std::string d(64, 'd');
  EXPECT_EQ(managed_target_path("/c", TargetId::ClientCompact), "/c/game/db/compact.sqlite3");
  EXPECT_EQ(managed_target_path("/c", TargetId::CryRenderD3d10), "/c/bin32/cryrenderd3d10.dll");
  EXPECT_EQ(managed_target_path("/c", TargetId::CrySystem), "/c/bin32/crysystem.dll");
  EXPECT_EQ(managed_target_path("/c", TargetId::GamePak), "/c/game_pak");
  // A stage sits in the folder of its target, under a dot, the target's file name, ".qelvo-v2-",
  // the 64-digit digest and "-stage". The stage of game_pak therefore lands directly in the client
  // root.
  EXPECT_EQ(managed_stage_path("/c", TargetId::ClientCompact, d),
            "/c/game/db/.compact.sqlite3.qelvo-v2-" + d + "-stage");
  EXPECT_EQ(managed_stage_path("/c", TargetId::GamePak, d), "/c/.game_pak.qelvo-v2-" + d + "-stage");
  EXPECT_EQ(managed_stage_path("/c", TargetId::CrySystem, d), "/c/bin32/.crysystem.dll.qelvo-v2-" + d + "-stage");
  EXPECT_EQ(target_progress_id(TargetId::CryRenderD3d10), "install-cry-render-d3d10");
}

TEST(ReleaseBundle, RefusesEveryWrongShapeNamingTheFirstTarget) {
  const auto files = sample_release_files(1, 4096);
  const auto good = make_release(files).artifacts;
  ASSERT_TRUE(check_sparse_bundle(good));
  // The fifth entry is also a duplicate of the first, yet the expected text is about the four
  // required files, so the count is judged before duplicates.
  auto five = good;
  five.push_back(good[0]);
  auto three = good;
  three.pop_back();
  auto wrong_blob = good;
  // Changing nothing but the blob digest is reported as a wrong delivery method, the same text as
  // for a wrong representation kind.
  wrong_blob[2].representation.blob.sha256 = std::string(64, 'a');
  auto pak_full = good;
  pak_full[3].representation.kind = RepresentationKind::Full;
  // Still four entries, so the count passes. ClientCompact is now there twice and GamePak not at
  // all; the duplicate is reported because ClientCompact comes first in target order.
  auto two_compact = good;
  two_compact[3] = good[0];
  // CrySystem now appears twice and CryRenderD3d10 is absent. The missing target is named because
  // it comes before CrySystem; the lookup at the end of this test asks for CrySystem directly and
  // gets the duplicate error.
  auto render_missing = good;
  render_missing[1] = good[2];
  struct Case {
    std::vector<content_v2::Artifact> artifacts;
    std::string text;
  } cases[] = {
      {five, "verified release does not contain all four required client files"},
      {three, "verified release does not contain all four required client files"},
      {wrong_blob, "required target CrySystem uses the wrong delivery method"},
      {pak_full, "required target GamePak uses the wrong delivery method"},
      {two_compact, "verified release contains required target ClientCompact more than once"},
      {render_missing, "verified release is missing required target CryRenderD3d10"},
  };
  for (const auto& c : cases) {
    auto r = check_sparse_bundle(c.artifacts);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.text);
  }
  auto found = find_release_artifact(good, TargetId::CrySystem);
  ASSERT_TRUE(found);
  EXPECT_EQ(found.value()->artifactId, "c-system");
  EXPECT_EQ(find_release_artifact(render_missing, TargetId::CrySystem).error().text(),
            "verified release contains required target CrySystem more than once");
}

TEST(ReleaseBundle, BlobsInsideTheClientAreRefusedWhateverTheCase) {
  TempDir dir;
  make_client_folders(dir / "Client");
  ::mkdir((dir / "cache").c_str(), 0755);
  write_file(dir / "cache/blob", "x");
  // cache/nope was never created, so a blob path that does not exist yet passes as long as it lies
  // outside the client.
  ASSERT_TRUE(check_blob_paths_outside_client(
      {{TargetId::ClientCompact, dir / "cache/blob"}, {TargetId::GamePak, dir / "cache/nope"}},
      dir / "Client"));
  // The first path differs from the real folder in case ("client" against "Client") and still
  // counts as inside. Both entries conflict, and the first in the list is the one named.
  auto inside = check_blob_paths_outside_client(
      {{TargetId::CrySystem, dir / "client/x"}, {TargetId::GamePak, dir / "Client/y"}}, dir / "Client");
  ASSERT_FALSE(inside);
  EXPECT_EQ(inside.error().text(),
            "verified blob path for CrySystem conflicts with the managed client: " + (dir / "client/x"));
  // A link that leads into the client is found through the canonical path.
  ASSERT_EQ(::symlink((dir / "Client").c_str(), (dir / "cache/into").c_str()), 0);
  write_file(dir / "Client/blob", "y");
  auto through = check_blob_paths_outside_client({{TargetId::GamePak, dir / "cache/into/blob"}},
                                                 dir / "Client");
  ASSERT_FALSE(through);
  EXPECT_EQ(through.error().kind(), ClientUpdateError::Kind::BlobPathConflict);
  // Even with no blobs to check, the client root must resolve, and a missing one is a plain I/O
  // error instead of a path conflict.
  auto no_root = check_blob_paths_outside_client({}, dir / "absent");
  ASSERT_FALSE(no_root);
  EXPECT_EQ(no_root.error().text(), "client update I/O failed: No such file or directory (os error 2)");
}

TEST(ClientRoot, HashesTheCanonicalPathAsUtf16) {
  TempDir dir;
  make_client_folders(dir / "c");
  ASSERT_EQ(::symlink((dir / "c").c_str(), (dir / "l").c_str()), 0);
  EXPECT_EQ(client_root_sha256(dir / "l").value(), client_root_sha256(dir / "c").value());
  // The missing path is hashed as given: "QELVO CLIENT ROOT V1", NUL, "/x" in UTF-16LE.
  std::string bytes("QELVO CLIENT ROOT V1\0/\0x\0", 25);
  // The length 25 is 20 letters and spaces, one NUL and two UTF-16 units of two bytes. It must be
  // given explicitly, because a string built from the bare literal would end at the first NUL.
  EXPECT_EQ(client_root_sha256("/x").value(), sha256::hex_of(bytes).value());
  EXPECT_NE(client_root_sha256(dir / "c").value(), client_root_sha256(dir / "other").value());
}

}  // namespace
}  // namespace qelvo::install
