// The builder's output against the launcher's own code: its releases pass verify_content_manifest
// (for both client platforms, with the catalog it wrote), `minisign -V` accepts its signatures,
// its sparse blobs rebuild their targets through its reference applier, its launcher update archive
// passes the updater's digest check and extraction, and the dev build compiles the dev pristine
// client's catalog and trusts the dev keys it signs with.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "build_constants_values.hpp"
#include "launcher-core/content_v2/catalog.hpp"
#include "launcher-core/content_v2/manifest.hpp"
#include "launcher-core/content_v2/trust_key.hpp"
#include "launcher-updater/program/archive.hpp"
#include "platform/base/sha256.hpp"

// Runs the release builder as a child process to make keys, a pristine client, two releases and a
// launcher update in one scratch folder, then feeds the results to the launcher's and the
// updater's own functions. The suite set-up builds these once and in a fixed order, because later
// steps read what earlier ones wrote. The fixture's tests share that folder through a static path
// and put their own output there under separate names. The dev build test stands outside the
// fixture and compares compiled-in values with files on disk.
extern char** environ;

namespace qelvo {
namespace {

namespace fs = std::filesystem;
using content_v2::ClientPlatform;

// A file that cannot be opened reads as an empty string without a failure here; it shows up in the
// check that uses the text.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs a program with `args`; standard output goes to `out` when given. Answers the exit code.
int run(const std::vector<std::string>& args, const fs::path& out = {}) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard error is not redirected, so a failing tool's message still appears in the test's
  // output.
  const std::string target = out.empty() ? std::string("/dev/null") : out.string();
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, target.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // The argument array needs writable, null-terminated strings. The copy owns them and must
  // neither change nor go away between taking the pointers and the spawn.
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  // The "p" variant searches PATH, which lets the tests name minisign without a folder. It returns
  // the error number itself, so zero means started.
  int rc = posix_spawnp(&pid, copy[0].c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  // A program ended by a signal has no exit code and gives -1, a value no real exit code (0 to
  // 255) can take.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Puts the Python interpreter and the builder script in front, so callers pass just the subcommand
// and its options.
int builder(std::vector<std::string> args) {
  args.insert(args.begin(), {QELVO_PYTHON3, QELVO_RELEASE_BUILDER});
  return run(args);
}

// The digest as hex text, the form in which the manifest records it and by which blob files are
// named.
std::string file_sha256(const fs::path& path) { return sha256::hex_of(read_file(path)).value(); }

class ReleaseAcceptanceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // mkdtemp replaces the X's in place, so this must be a writable array, not a pointer to a
    // literal.
    char pattern[] = "/tmp/qelvo-release-acceptance-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    ASSERT_EQ(builder({"keygen", "--dir", (dir_ / "keys").string()}), 0);
    ASSERT_EQ(builder({"pristine", "--out", (dir_ / "pristine").string(), "--seed", "acceptance",
                       "--pak-size", "300KiB", "--render-size", "12KiB", "--system-size", "6KiB"}),
              0);
    const std::string key = (dir_ / "keys" / "content.key").string();
    ASSERT_EQ(builder({"release", "--pristine", (dir_ / "pristine").string(), "--key", key, "--out",
                       (dir_ / "r1").string(), "--pak-append", "20KiB"}),
              0);
    // Builds on r1: the tests expect sequence 2 here, and one direct game_pak update whose base is
    // r1's final file.
    ASSERT_EQ(builder({"release", "--pristine", (dir_ / "pristine").string(), "--key", key, "--out",
                       (dir_ / "r2").string(), "--previous", (dir_ / "r1").string(),
                       "--direct-update", "--engine", "pristine", "--pak-changes", "30"}),
              0);
    // Signed with the update key, not the content key; the signature test relies on the two being
    // different.
    ASSERT_EQ(builder({"launcher-update", "--key", (dir_ / "keys" / "update.key").string(), "--out",
                       (dir_ / "update").string(), "--version", "0.3.21"}),
              0);
  }
  // Also removes what the tests added, such as the rebuilt files and the stage folder.
  static void TearDownTestSuite() { fs::remove_all(dir_); }

  // Checks a release as of the current time, against the pristine client's catalog. It returns the
  // result for the caller to assert on, as ASSERT macros work only in functions returning void.
  static content_v2::ContentResult<content_v2::VerifiedRelease> verify(const std::string& release,
                                                                       ClientPlatform platform) {
    auto key = content_v2::load_content_trust_key(read_file(dir_ / "keys" / "content.pub"));
    EXPECT_TRUE(key) << key.error().text();
    return content_v2::verify_content_manifest(*key, read_file(dir_ / release / "manifest"),
                                               read_file(dir_ / release / "manifest.minisig"),
                                               std::chrono::system_clock::now(), platform,
                                               read_file(dir_ / "pristine" / "catalog.json"));
  }

  static inline fs::path dir_;
};

TEST_F(ReleaseAcceptanceTest, ReleasesPassTheLaunchersVerification) {
  // In the order of the verified release's artifacts, which are compared by index: game_pak is
  // number 3.
  const std::vector<std::string> paths = {"game/db/compact.sqlite3", "bin32/cryrenderd3d10.dll",
                                          "bin32/crysystem.dll", "game_pak"};
  // The loop variable is a std::string so that the comparison with "r1" below compares text, not
  // pointers.
  for (const std::string release : {"r1", "r2"}) {
    for (ClientPlatform platform : {ClientPlatform::Windows, ClientPlatform::LinuxProton}) {
      SCOPED_TRACE(release);
      auto verified = verify(release, platform);
      ASSERT_TRUE(verified) << verified.error().text();
      EXPECT_EQ(verified->sequence, release == "r1" ? 1u : 2u);
      ASSERT_EQ(verified->artifacts.size(), 4u);
      for (std::size_t i = 0; i < 4; ++i) {
        const fs::path final_file = dir_ / release / "final" / paths[i];
        EXPECT_EQ(verified->artifacts[i].final.size, fs::file_size(final_file)) << paths[i];
        EXPECT_EQ(verified->artifacts[i].final.sha256, file_sha256(final_file)) << paths[i];
        const auto& blob = verified->artifacts[i].representation.blob;
        // A blob's file name is its own digest, so this compares the name with the content.
        EXPECT_EQ(file_sha256(dir_ / release / "blobs" / blob.sha256), blob.sha256);
      }
    }
  }
  auto second = verify("r2", ClientPlatform::Windows);
  ASSERT_TRUE(second);
  ASSERT_EQ(second->directGamePakUpdates.size(), 1u);
  EXPECT_EQ(second->directGamePakUpdates[0].fromSequence, 1u);
  EXPECT_EQ(second->directGamePakUpdates[0].base.sha256,
            file_sha256(dir_ / "r1" / "final" / "game_pak"));
}

TEST_F(ReleaseAcceptanceTest, MinisignAcceptsTheSignatures) {
  const std::string content_pub = (dir_ / "keys" / "content.pub").string();
  const std::string update_pub = (dir_ / "keys" / "update.pub").string();
  for (const char* release : {"r1", "r2"}) {
    EXPECT_EQ(run({"minisign", "-V", "-H", "-q", "-p", content_pub, "-m",
                   (dir_ / release / "manifest").string()}),
              0);
  }
  EXPECT_EQ(run({"minisign", "-V", "-H", "-q", "-p", update_pub, "-m",
                 (dir_ / "update" / "manifest").string()}),
            0);
  // The content key signed r1, so the update key must not verify it.
  EXPECT_NE(
      run({"minisign", "-V", "-q", "-p", update_pub, "-m", (dir_ / "r1" / "manifest").string()}),
      0);
}

TEST_F(ReleaseAcceptanceTest, SparseBlobsRebuildTheirTargets) {
  auto verified = verify("r2", ClientPlatform::Windows);
  ASSERT_TRUE(verified);
  const std::string want = read_file(dir_ / "r2" / "final" / "game_pak");
  struct Case {
    fs::path base;
    std::string blob;
  };
  // Two routes to the same r2 game_pak: from the pristine file, and from r1's file through the
  // direct update.
  const std::vector<Case> cases = {
      {dir_ / "pristine" / "client" / "game_pak",
       verified->artifacts[3].representation.blob.sha256},
      {dir_ / "r1" / "final" / "game_pak", verified->directGamePakUpdates[0].blob.sha256}};
  int n = 0;
  for (const Case& c : cases) {
    const fs::path out = dir_ / ("rebuilt-" + std::to_string(n++));
    ASSERT_EQ(builder({"apply-sparse", "--base", c.base.string(), "--blob",
                       (dir_ / "r2" / "blobs" / c.blob).string(), "--out", out.string()}),
              0);
    // Compared inside EXPECT_TRUE, so a mismatch does not print the binary contents.
    EXPECT_TRUE(read_file(out) == want);
  }
  // A base that is not the one the blob names is refused.
  EXPECT_NE(builder({"apply-sparse", "--base", (dir_ / "r2" / "final" / "game_pak").string(),
                     "--blob", (dir_ / "r2" / "blobs" / cases[0].blob).string(), "--out",
                     (dir_ / "never").string()}),
            0);
  // The refused run must not leave an output file, not even a partial one.
  EXPECT_FALSE(fs::exists(dir_ / "never"));
}

TEST_F(ReleaseAcceptanceTest, TheUpdateArchivePassesTheUpdatersChecks) {
  const fs::path archive = dir_ / "update" / "qelvo-launcher-windows-i686.zip";
  const std::string manifest = read_file(dir_ / "update" / "manifest");
  const std::string sha = file_sha256(archive);
  // A plain text match: it needs size to follow sha256 directly, without spaces, and to close the
  // object.
  EXPECT_NE(manifest.find("\"sha256\":\"" + sha +
                          "\",\"size\":" + std::to_string(fs::file_size(archive)) + "}"),
            std::string::npos);
  auto fd = updater::open_update_archive(archive.string());
  ASSERT_TRUE(fd);
  // O_PATH gives a handle that names the folder without opening it for reading.
  const int work_dir = ::open(archive.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(work_dir, 0);
  auto verified = updater::copy_verified_archive(fd->get(), work_dir, *sha256::from_hex(sha));
  ::close(work_dir);
  // The folder handle is closed before this check, because a failed ASSERT leaves the test at
  // once.
  ASSERT_TRUE(verified) << verified.error().text();
  const fs::path stage = dir_ / "stage";
  fs::create_directories(stage);
  // Extraction reads from the descriptor the digest check returned, not from the archive's path
  // again.
  auto extracted =
      updater::extract_update_archive(verified->get(), stage.string(), updater::kUpdateLayout);
  ASSERT_TRUE(extracted) << extracted.error().text();
  EXPECT_TRUE(fs::is_regular_file(stage / "qelvo-launcher.exe"));
  EXPECT_TRUE(fs::is_regular_file(stage / "qelvo-launcher-updater.exe"));
}

TEST(DevBuild, CompilesTheDevPristineCatalogAndTrustsTheDevKeys) {
  if (std::string(build_values::kFlavour) != "dev") GTEST_SKIP() << "not a dev build";
  const fs::path pristine = QELVO_DEV_PRISTINE_DIR;
  EXPECT_EQ(std::string(build_values::kBaselineCatalog), read_file(pristine / "catalog.json"));
  EXPECT_EQ(std::string(build_values::kContentPublicKey),
            read_file(fs::path(QELVO_DEV_TRUST_DIR) / "content.pub"));
  auto exe = content_v2::catalog_target(build_values::kBaselineCatalog,
                                        content_v2::CatalogTargetKind::VelmoranExecutable);
  ASSERT_TRUE(exe);
  // Equal catalog texts do not show that the catalog describes the client, so its entry is also
  // compared with the executable on disk.
  EXPECT_EQ(exe->sha256, file_sha256(pristine / "client" / "bin32" / "velmoran.exe"));
}

}  // namespace
}  // namespace qelvo
