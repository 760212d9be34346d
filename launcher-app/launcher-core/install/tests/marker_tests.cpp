// The install marker: its exact bytes, every refusal of the reader, and the file operations.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "launcher-core/files/test_hooks.hpp"
#include "launcher-core/files/tests/leftover_plants.hpp"
#include "launcher-core/install/client_root.hpp"
#include "launcher-core/install/install_marker.hpp"
#include "launcher-core/install/marker_file.hpp"
#include "launcher-core/install/marker_temporaries.hpp"
#include "platform/os/fault_injection.hpp"
#include "support.hpp"

namespace qelvo::install {
namespace {

using namespace testing;

class MarkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    make_client_folders(root);
    release = make_release(sample_release_files(3, 4096));
    auto built = build_install_marker(release, root);
    ASSERT_TRUE(built);
    marker = built.value();
    auto bytes = serialize_install_marker(marker);
    ASSERT_TRUE(bytes);
    text = bytes.value();
  }
  std::string replaced(std::string from, std::string to) const {
    std::string t = text;
    const auto at = t.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return t.replace(at, from.size(), to);
  }
  void expect_refused(std::string_view content, const std::string& detail) {
    auto parsed = parse_install_marker(content, root);
    ASSERT_FALSE(parsed) << content;
    EXPECT_EQ(parsed.error().text(), "client update marker is invalid: " + detail) << content;
  }

  TempDir dir;
  std::string root = dir / "client";
  content_v2::VerifiedRelease release;
  InstallMarker marker;
  std::string text;
};

TEST_F(MarkerTest, SerializationIsCompactDeclarationOrderAndOneLf) {
  const std::string& d = release.manifestSha256;
  const auto& a = release.artifacts;
  const std::string expected =
      "{\"schemaVersion\":2,\"manifestSha256\":\"" + d + "\",\"sequence\":7,\"contentReleaseId\":"
      "\"release-7\",\"transactionGroup\":\"group-a\",\"clientRootSha256\":\"" +
      client_root_sha256(root).value() + "\",\"targets\":[" +
      "{\"targetId\":\"client-compact\",\"final\":{\"size\":" + std::to_string(a[0].final.size) +
      ",\"sha256\":\"" + a[0].final.sha256 + "\"},\"stageName\":\".compact.sqlite3.qelvo-v2-" + d +
      "-stage\"},{\"targetId\":\"cry-render-d3d10\",\"final\":{\"size\":" +
      std::to_string(a[1].final.size) + ",\"sha256\":\"" + a[1].final.sha256 +
      "\"},\"stageName\":\".cryrenderd3d10.dll.qelvo-v2-" + d + "-stage\"},{\"targetId\":\"cry-system\","
      "\"final\":{\"size\":" + std::to_string(a[2].final.size) + ",\"sha256\":\"" + a[2].final.sha256 +
      "\"},\"stageName\":\".crysystem.dll.qelvo-v2-" + d + "-stage\"},{\"targetId\":\"game-pak\","
      "\"final\":{\"size\":" + std::to_string(a[3].final.size) + ",\"sha256\":\"" + a[3].final.sha256 +
      "\"},\"stageName\":\".game_pak.qelvo-v2-" + d + "-stage\"}]}\n";
  EXPECT_EQ(text, expected);
  auto parsed = parse_install_marker(text, root);
  ASSERT_TRUE(parsed) << parsed.error().text();
  EXPECT_EQ(parsed.value(), marker);
}

TEST_F(MarkerTest, ReaderRefusalsInTheirOrder) {
  const std::string bounded = "install marker is not bounded ASCII JSON followed by one LF";
  expect_refused("", bounded);
  expect_refused(std::string(4097, ' '), bounded);
  expect_refused(text.substr(0, text.size() - 1), bounded);
  expect_refused(replaced("group-a", "gr\xC3\xA9up"), bounded);
  expect_refused(text.substr(0, text.size() - 1) + "\r\n", "install marker is not canonical");
  expect_refused(text + "\n", "install marker is not canonical");
  expect_refused(replaced("\"sequence\":7", "\"sequence\": 7"), "install marker is not canonical");
  {
    std::string swapped = replaced("{\"schemaVersion\":2,\"manifestSha256\"", "{\"manifestSha256\"");
    swapped.insert(swapped.find(",\"targets\""), ",\"schemaVersion\":2");
    expect_refused(swapped, "install marker is not canonical");
  }
  auto extra = parse_install_marker(replaced("{\"schemaVersion\":2", "{\"x\":1,\"schemaVersion\":2"), root);
  ASSERT_FALSE(extra);
  EXPECT_EQ(extra.error().text().rfind("client update marker is invalid: install marker JSON is invalid: unknown field `x`", 0), 0u)
      << extra.error().text();
  auto missing = parse_install_marker(replaced("\"transactionGroup\":\"group-a\",", ""), root);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().text().find("install marker JSON is invalid: missing field `transactionGroup`"),
            std::string::npos);
  const std::string identity = "install marker does not identify the required release and client";
  expect_refused(replaced("\"schemaVersion\":2", "\"schemaVersion\":3"), identity);
  expect_refused(replaced("\"sequence\":7", "\"sequence\":0"), identity);
  expect_refused(replaced("\"group-a\"", "\"\""), identity);
  auto elsewhere = parse_install_marker(text, dir / "other");
  ASSERT_FALSE(elsewhere);
  EXPECT_EQ(elsewhere.error().text(), "client update marker is invalid: " + identity);
  const std::string set = "install marker target set is invalid";
  {
    InstallMarker m = marker;
    std::swap(m.targets[0], m.targets[1]);
    expect_refused(serialize_install_marker(m).value(), set);
    m = marker;
    m.targets[2].final.size = 0;
    expect_refused(serialize_install_marker(m).value(), set);
    m = marker;
    m.targets[3].stageName = ".game_pak.qelvo-v2-" + std::string(64, 'f') + "-stage";
    expect_refused(serialize_install_marker(m).value(), set);
    m = marker;
    m.targets.pop_back();
    expect_refused(serialize_install_marker(m).value(), identity);
  }
}

TEST_F(MarkerTest, AcceptedThroughAnotherPathToTheSameFolder) {
  ASSERT_EQ(::symlink(root.c_str(), (dir / "alias").c_str()), 0);
  EXPECT_TRUE(parse_install_marker(text, dir / "alias"));
}

TEST_F(MarkerTest, BuildAndSerializeRefusals) {
  auto r = release;
  r.artifacts.pop_back();
  EXPECT_EQ(build_install_marker(r, root).error().text(),
            "verified release is missing required target GamePak");
  r = release;
  r.manifestSha256 = "\xff";
  EXPECT_EQ(build_install_marker(r, root).error().text(),
            "client update marker is invalid: stage name is not ASCII");
  InstallMarker big = marker;
  big.contentReleaseId = std::string(4000, 'r');
  EXPECT_EQ(serialize_install_marker(big).error().text(),
            "client update marker is invalid: install marker is not bounded ASCII JSON");
  big.contentReleaseId = "caf\xC3\xA9";
  EXPECT_EQ(serialize_install_marker(big).error().text(),
            "client update marker is invalid: install marker is not bounded ASCII JSON");
}

TEST_F(MarkerTest, WriteRemoveAndPresence) {
  EXPECT_TRUE(ensure_no_install_marker(root));
  const std::string path = install_marker_path(root);
  auto missing = remove_install_marker(path, text);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(),
            "client update marker is invalid: refusing to remove a changed install marker");
  auto written = write_install_marker(release, root);
  ASSERT_TRUE(written) << written.error().text();
  EXPECT_EQ(written.value(), text);
  EXPECT_EQ(read_file(path), text);
  auto again = write_install_marker(release, root);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "an unfinished client update already exists: " + path);
  auto present = ensure_no_install_marker(root);
  ASSERT_FALSE(present);
  EXPECT_EQ(present.error().kind, UnfinishedInstall::Kind::RecoveryRequired);
  EXPECT_EQ(present.error().marker_path, path);
  auto changed = remove_install_marker(path, text + " ");
  ASSERT_FALSE(changed);
  EXPECT_TRUE(exists_no_follow(path));
  ASSERT_TRUE(remove_install_marker(path, text));
  EXPECT_FALSE(exists_no_follow(path));
  // A folder at the marker path still means recovery; writing refuses it as unsafe.
  ::mkdir(path.c_str(), 0755);
  EXPECT_FALSE(ensure_no_install_marker(root));
  auto unsafe = write_install_marker(release, root);
  ASSERT_FALSE(unsafe);
  EXPECT_EQ(unsafe.error().text(),
            "client update storage failed: launcher content path is redirected or unsafe: " + path);
  ::rmdir(path.c_str());
  ASSERT_EQ(::symlink("nowhere", path.c_str()), 0);
  EXPECT_FALSE(ensure_no_install_marker(root));
  auto through_link = remove_install_marker(path, text);
  ASSERT_FALSE(through_link);
  EXPECT_EQ(through_link.error().kind(), ClientUpdateError::Kind::Storage);
  EXPECT_TRUE(exists_no_follow(path));
}

#ifdef QELVO_TEST_HOOKS
// Other bytes of the same length at the marker path just before the marker is opened to be read
// (its size and file stay, so the read itself succeeds).
class MarkerRewrite {
 public:
  explicit MarkerRewrite(std::string bytes) {
    files::test_hooks::set_before_open([bytes = std::move(bytes)](const std::string& path) {
      if (path.ends_with("/" + std::string(kInstallMarkerName))) write_file(path, bytes);
    });
  }
  ~MarkerRewrite() { files::test_hooks::set_before_open({}); }
};

std::string flipped_last_digit(std::string text) {
  const auto at = text.find_last_of("0123456789");
  text[at] = text[at] == '0' ? '1' : '0';
  return text;
}

// The marker read back after writing holds other bytes: the write is refused and the marker stays
// for recovery.
TEST_F(MarkerTest, AMarkerThatReadsBackOtherBytesIsRefusedAndLeft) {
  const std::string other = flipped_last_digit(text);
  ASSERT_EQ(other.size(), text.size());
  {
    MarkerRewrite rewrite(other);
    auto written = write_install_marker(release, root);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().text(),
              "client update marker is invalid: install marker changed while it was written");
  }
  EXPECT_EQ(read_file(install_marker_path(root)), other);
}

// A marker that cannot be removed stays where it is: other bytes at the moment of the removal, or
// a failing disk at any step of the removal.
TEST_F(MarkerTest, AMarkerThatCannotBeRemovedStays) {
  const std::string path = install_marker_path(root);
  ASSERT_TRUE(write_install_marker(release, root));
  {
    MarkerRewrite rewrite(flipped_last_digit(text));
    auto removed = remove_install_marker(path, text);
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error().text(),
              "client update marker is invalid: refusing to remove a changed install marker");
  }
  EXPECT_TRUE(exists_no_follow(path));
  write_file(path, text);

  int kept = 0;
  int k = 1;
  for (; k <= 20; ++k) {
    if (!exists_no_follow(path)) write_file(path, text);
    platform::fault_arm(k, platform::FaultAction::Eio);
    auto removed = remove_install_marker(path, text);
    platform::fault_disarm();
    if (removed) break;
    EXPECT_EQ(removed.error().kind(), ClientUpdateError::Kind::Storage) << k;
    EXPECT_NE(removed.error().text().find("Input/output error (os error 5)"), std::string::npos)
        << k << ": " << removed.error().text();
    if (exists_no_follow(path)) {
      ++kept;
      EXPECT_EQ(read_file(path), text) << k;
    }
  }
  EXPECT_GT(k, 1);
  EXPECT_LE(k, 20);
  // The flushes before the deletion and the deletion itself fail with the marker in place.
  EXPECT_GE(kept, 2);
  EXPECT_FALSE(exists_no_follow(path));
}

#endif

// A write killed before its rename leaves the safe-file layer's temporary beside the marker; the
// next marker write and every marker removal delete such regular files of ended writers that are
// at least a minute old, and nothing else: another launcher sharing the client folder may be
// writing its marker, so a temporary of a live writer (this process) or a recent one stays. The
// clean-up is best effort: when the leftover cannot be removed, the marker is still written or
// removed, and the leftover stays for a later clean-up.
TEST_F(MarkerTest, LeftoverMarkerTemporaries) {
  struct Case {
    const char* what;
    bool removal;        // the removal of a written marker; otherwise the write
    bool cleanup_fails;  // the removal of the leftover fails with EIO
  };
  std::vector<Case> cases = {{"write", false, false}, {"removal", true, false}};
#ifdef QELVO_TEST_HOOKS
  cases.push_back({"write, the clean-up failing", false, true});
  cases.push_back({"removal, the clean-up failing", true, true});
  // The disk-changing steps of a removal with nothing to clean up; its clean-up comes after all of
  // them. A write has none before its clean-up.
  const std::string counted = dir / "counted";
  make_client_folders(counted);
  auto counted_marker = write_install_marker(release, counted);
  ASSERT_TRUE(counted_marker) << counted_marker.error().text();
  platform::fault_reset_count();
  ASSERT_TRUE(remove_install_marker(install_marker_path(counted), counted_marker.value()));
  const std::uint64_t removal_steps = platform::fault_count();
#endif
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string r = dir / ("leftovers-" + std::to_string(n++));
    make_client_folders(r);
    const std::string path = install_marker_path(r);
    const std::string prefix = r + "/..qelvo-v2-installing.json.qelvo-new-";
    const std::string ended = qelvo::testing::ended_writer_pid();
    const std::string leftover = prefix + ended + "-0";
    const std::string kept_folder = prefix + ended + "-1";
    const std::string kept_link = prefix + ended + "-2";
    const std::vector<std::string> kept_files = {prefix + ended + "-", prefix + "x-1",
                                                 prefix + "1-2.tmp",
                                                 r + "/.qelvo-v2-installing.json.qelvo-new-1-2"};
    // A live writer's temporary however old (a number this process's own writes never reach),
    // and an ended writer's one changed just now.
    const std::vector<std::string> kept_temporaries = {
        prefix + qelvo::testing::own_pid() + "-999999", prefix + ended + "-4"};
    std::string bytes;
    if (c.removal) {
      auto written = write_install_marker(release, r);
      ASSERT_TRUE(written) << written.error().text();
      bytes = written.value();
    }
    qelvo::testing::plant_file(leftover, qelvo::testing::kOldAge, "{\"schemaVersion\":2");
    for (const std::string& f : kept_files) write_file(f, "other");
    qelvo::testing::plant_file(kept_temporaries[0], qelvo::testing::kOldAge, "other");
    qelvo::testing::plant_file(kept_temporaries[1], qelvo::testing::kYoungAge, "other");
    ASSERT_EQ(::mkdir(kept_folder.c_str(), 0755), 0);
    ASSERT_EQ(::symlink(leftover.c_str(), kept_link.c_str()), 0);

#ifdef QELVO_TEST_HOOKS
    if (c.cleanup_fails) {
      platform::fault_arm(c.removal ? removal_steps + 1 : 1, platform::FaultAction::Eio);
    }
#endif
    if (c.removal) {
      auto removed = remove_install_marker(path, bytes);
      ASSERT_TRUE(removed) << removed.error().text();
      EXPECT_FALSE(exists_no_follow(path));
    } else {
      auto written = write_install_marker(release, r);
      ASSERT_TRUE(written) << written.error().text();
      EXPECT_EQ(read_file(path), written.value());
    }
#ifdef QELVO_TEST_HOOKS
    platform::fault_disarm();
#endif
    // The leftover stays exactly when its removal failed.
    EXPECT_EQ(exists_no_follow(leftover), c.cleanup_fails);
    EXPECT_TRUE(exists_no_follow(kept_folder));
    EXPECT_TRUE(exists_no_follow(kept_link));
    for (const std::string& f : kept_files) EXPECT_EQ(read_file(f), "other") << f;
    for (const std::string& f : kept_temporaries) EXPECT_EQ(read_file(f), "other") << f;
  }
  EXPECT_TRUE(is_marker_temporary_name("..qelvo-v2-installing.json.qelvo-new-1-0"));
  EXPECT_FALSE(is_marker_temporary_name("..qelvo-v2-installing.json.qelvo-new--0"));
}

}  // namespace
}  // namespace qelvo::install
