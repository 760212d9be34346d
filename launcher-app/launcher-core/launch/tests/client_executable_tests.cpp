// The client executable check: folder layout, redirections, catalog identity, changes while and
// after hashing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "launch_test_support.hpp"
#include "launcher-core/launch/client_executable.hpp"
#include "launcher-core/launch/test_hooks.hpp"
#include "platform/base/sha256.hpp"

namespace qelvo::launch {
namespace {

using qelvo::testing::write_file;
using testing::catalog_for;
using testing::make_client;
using testing::TempDir;

constexpr char kNotClient[] = "the selected directory is not an r208022 Velmoran client";
const std::string kExe =
    "\x7f"
    "ELF stand-in executable bytes";

std::string verify_text(const std::string& folder, const std::string& catalog) {
  auto r = verify_client_executable(folder, catalog);
  return r ? std::string("ok") : r.error().text();
}

int open_descriptor_count() {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)e;
    ++n;
  }
  return n;
}

TEST(ClientExecutable, AcceptsTheCatalogClientAndHoldsTheHashedFile) {
  TempDir dir;
  const std::string root = dir / "client";
  make_client(root, kExe);
  auto r = verify_client_executable(root + "/", catalog_for(kExe));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->client_folder, root);
  EXPECT_EQ(r->path, root + "/bin32/velmoran.exe");
  EXPECT_TRUE(r->fd.valid());
  EXPECT_EQ(::fcntl(r->fd.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  EXPECT_EQ(r->identity.size, kExe.size());
  EXPECT_EQ(r->content.size, kExe.size());
  EXPECT_EQ(r->content.sha256, sha256::hex_of(kExe).value());
  struct stat st {};
  ASSERT_EQ(::stat(r->path.c_str(), &st), 0);
  EXPECT_EQ(r->identity.inode, st.st_ino);
  EXPECT_TRUE(ensure_path_names_verified_file(*r));
}

TEST(ClientExecutable, TheCanonicalFormResolvesLinksAboveTheFolder) {
  TempDir dir;
  make_client(dir / "real/client", kExe);
  std::filesystem::create_directory_symlink(dir / "real", dir / "via");
  auto r = verify_client_executable(dir / "via/client", catalog_for(kExe));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->client_folder, dir / "real/client");
}

TEST(ClientExecutable, RefusesRedirectedOrIncompleteLayouts) {
  struct Case {
    const char* name;
    void (*arrange)(const std::string& dir);
    const char* folder;
    std::string expected;
  };
  const Case cases[] = {
      {"client folder is a link",
       [](const std::string& d) {
         make_client(d + "/real", kExe);
         std::filesystem::create_directory_symlink(d + "/real", d + "/client");
       },
       "client", kNotClient},
      {"bin32 is a link",
       [](const std::string& d) {
         make_client(d + "/other", kExe);
         std::filesystem::create_directories(d + "/client/game/db");
         std::filesystem::create_directory_symlink(d + "/other/bin32", d + "/client/bin32");
       },
       "client", kNotClient},
      {"game/db missing",
       [](const std::string& d) {
         make_client(d + "/client", kExe);
         std::filesystem::remove(d + "/client/game/db");
       },
       "client", "could not access launcher/client files: No such file or directory (os error 2)"},
      {"game/db is a link inside",
       [](const std::string& d) {
         make_client(d + "/client", kExe);
         std::filesystem::remove(d + "/client/game/db");
         std::filesystem::create_directory(d + "/client/game/data");
         std::filesystem::create_directory_symlink(d + "/client/game/data", d + "/client/game/db");
       },
       "client", kNotClient},
      {"game is a file",
       [](const std::string& d) {
         make_client(d + "/client", kExe);
         std::filesystem::remove_all(d + "/client/game");
         write_file(d + "/client/game", "x");
       },
       "client", kNotClient},
      {"executable is a folder",
       [](const std::string& d) {
         make_client(d + "/client", kExe);
         std::filesystem::remove(d + "/client/bin32/velmoran.exe");
         std::filesystem::create_directory(d + "/client/bin32/velmoran.exe");
       },
       "client", kNotClient},
      {"executable is a link",
       [](const std::string& d) {
         make_client(d + "/client", kExe);
         std::filesystem::rename(d + "/client/bin32/velmoran.exe", d + "/client/bin32/real.exe");
         std::filesystem::create_symlink(d + "/client/bin32/real.exe",
                                         d + "/client/bin32/velmoran.exe");
       },
       "client", kNotClient},
      {"executable is a FIFO",
       [](const std::string& d) {
         make_client(d + "/client", kExe);
         std::filesystem::remove(d + "/client/bin32/velmoran.exe");
         ::mkfifo((d + "/client/bin32/velmoran.exe").c_str(), 0600);
       },
       "client",
       "the selected Velmoran executable changed after verification: launcher content path is "
       "redirected or unsafe: "},
      {"client folder is a link named with a final slash",
       [](const std::string& d) {
         make_client(d + "/real", kExe);
         std::filesystem::create_directory_symlink(d + "/real", d + "/client");
       },
       "client/", kNotClient},
      {"client folder is a link named with a final dot",
       [](const std::string& d) {
         make_client(d + "/real", kExe);
         std::filesystem::create_directory_symlink(d + "/real", d + "/client");
       },
       "client/.", kNotClient},
      {"no folder", [](const std::string&) {}, "client",
       "could not access launcher/client files: No such file or directory (os error 2)"},
      {"a file instead of a folder", [](const std::string& d) { write_file(d + "/client", "x"); },
       "client", kNotClient},
  };
  for (const auto& c : cases) {
    TempDir dir;
    c.arrange(dir.path());
    std::string expected = c.expected;
    if (expected.ends_with(": ")) expected += dir / "client/bin32/velmoran.exe";
    EXPECT_EQ(verify_text(dir / c.folder, catalog_for(kExe)), expected) << c.name;
  }
}

TEST(ClientExecutable, AWrongExecutableIsHashedWholeAndNamedByItsOwnDigest) {
  TempDir dir;
  const std::string longer = kExe + "!";
  make_client(dir / "client", longer);
  EXPECT_EQ(verify_text(dir / "client", catalog_for(kExe)),
            "the selected Velmoran executable is not r208022 (SHA-256 " + sha256::hex_of(longer).value() +
                "); choose the pinned r208022 client");
  std::string same_size = kExe;
  same_size[3] = 'X';
  make_client(dir / "other", same_size);
  EXPECT_EQ(verify_text(dir / "other", catalog_for(kExe)),
            "the selected Velmoran executable is not r208022 (SHA-256 " +
                sha256::hex_of(same_size).value() + "); choose the pinned r208022 client");
}

TEST(ClientExecutable, AnUnreadableCatalogIsAnInvalidConfiguration) {
  TempDir dir;
  make_client(dir / "client", kExe);
  const std::string text = verify_text(dir / "client", "{}");
  EXPECT_TRUE(text.starts_with("launcher configuration is invalid: launcher content v2 ")) << text;
}

TEST(ClientExecutable, PlayChecksTheConfigurationThenTheSelection) {
  TempDir dir;
  make_client(dir / "client", kExe);
  settings::LauncherConfig config;
  config.api_base_url = "https://api.example.test/";
  config.login_host = "login.example.test";
  config.client_root = dir / "client";
  auto ok = verify_play_executable(config, catalog_for(kExe));
  ASSERT_TRUE(ok) << ok.error().text();

  config.client_root.reset();
  auto none = verify_play_executable(config, catalog_for(kExe));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "choose the Velmoran client directory first");

  config.locale = "en-us";
  auto invalid = verify_play_executable(config, catalog_for(kExe));
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().text(), "launcher configuration is invalid: locale is invalid");
}

TEST(ClientExecutable, LeavesNoDescriptorOpenWhenDropped) {
  TempDir dir;
  make_client(dir / "client", kExe);
  const int before = open_descriptor_count();
  {
    auto r = verify_client_executable(dir / "client", catalog_for(kExe));
    ASSERT_TRUE(r);
  }
  {
    auto r = verify_client_executable(dir / "client", catalog_for("other"));
    ASSERT_FALSE(r);
  }
  EXPECT_EQ(open_descriptor_count(), before);
}

TEST(ClientExecutable, ASwappedOrRewrittenExecutableNoLongerPasses) {
  constexpr char kNoLonger[] =
      "the selected Velmoran executable changed after verification: the executable path no "
      "longer names the verified file";
  TempDir dir;
  const std::string root = dir / "client";
  make_client(root, kExe);
  const std::string exe = root + "/bin32/velmoran.exe";

  // Another file of the same content and size renamed over the path.
  auto swapped = verify_client_executable(root, catalog_for(kExe));
  ASSERT_TRUE(swapped);
  write_file(root + "/bin32/copy", kExe);
  std::filesystem::rename(root + "/bin32/copy", exe);
  auto r1 = ensure_path_names_verified_file(*swapped);
  ASSERT_FALSE(r1);
  EXPECT_EQ(r1.error().text(), kNoLonger);

  // The same file rewritten in place with a new last-write time.
  auto rewritten = verify_client_executable(root, catalog_for(kExe));
  ASSERT_TRUE(rewritten);
  struct timespec times[2] = {{0, UTIME_OMIT}, {12345, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, exe.c_str(), times, 0), 0);
  auto r2 = ensure_path_names_verified_file(*rewritten);
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().text(), kNoLonger);

  // Removed.
  auto removed = verify_client_executable(root, catalog_for(kExe));
  ASSERT_TRUE(removed);
  std::filesystem::remove(exe);
  auto r3 = ensure_path_names_verified_file(*removed);
  ASSERT_FALSE(r3);
  EXPECT_TRUE(r3.error().text().starts_with(
      "the selected Velmoran executable changed after verification: launcher content I/O failed: "))
      << r3.error().text();
}

// The first bytes of the hashed file tell how it is run: the ELF magic is an image the system runs
// itself, "MZ" a Windows program; anything else goes to a loader.
TEST(ClientExecutable, TheHashedBytesTellWhetherALoaderRunsTheFile) {
  struct Case {
    std::string bytes;
    ExecutableImage image;
  };
  const Case cases[] = {
      {kExe, ExecutableImage::Native},
      {"\x7f" "ELF" + std::string(kExecutableReadChunk + 5, 'x'), ExecutableImage::Native},
      {"#!/bin/sh\nexit 0\n", ExecutableImage::Loaded},
      {"MZ\x90 a Windows program", ExecutableImage::Windows},
      {"M", ExecutableImage::Loaded},
      {"\x7f" "EL", ExecutableImage::Loaded},
      {"x\x7f" "ELF", ExecutableImage::Loaded},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const std::string root = dir / "client";
    make_client(root, c.bytes);
    auto r = verify_client_executable(root, catalog_for(c.bytes));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->image, c.image) << c.bytes.substr(0, 8);
  }
}

// After the start of a file run through a loader, the path must name the held file untouched since
// it was hashed: another file, a rename away and back, a new link or new permissions all count
// as a path that no longer names it.
TEST(ClientExecutable, OnlyAnUntouchedHeldFileIsNamedUntouched) {
  constexpr char kNoLonger[] =
      "the selected Velmoran executable changed after verification: the executable path no "
      "longer names the verified file";
  TempDir dir;
  const std::string root = dir / "client";
  const std::string exe = root + "/bin32/velmoran.exe";
  struct Case {
    const char* name;
    std::function<void()> change;
    const char* expected;
  };
  const Case cases[] = {
      {"untouched", [] {}, "ok"},
      {"another file of the same bytes",
       [&] {
         write_file(root + "/bin32/copy", kExe);
         std::filesystem::rename(root + "/bin32/copy", exe);
       },
       kNoLonger},
      {"renamed away and back",
       [&] {
         std::filesystem::rename(exe, root + "/bin32/away");
         std::filesystem::rename(root + "/bin32/away", exe);
       },
       kNoLonger},
      {"a second link", [&] { std::filesystem::create_hard_link(exe, root + "/link"); }, kNoLonger},
      {"new permissions", [&] { ASSERT_EQ(::chmod(exe.c_str(), 0700), 0); }, kNoLonger},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(root);
    make_client(root, kExe);
    auto r = verify_client_executable(root, catalog_for(kExe));
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_TRUE(testing::clock_passes_stamp(dir.path(), r->stamp));
    c.change();
    auto untouched = ensure_path_names_untouched_file(*r);
    EXPECT_EQ(untouched ? std::string("ok") : untouched.error().text(), c.expected);
    std::filesystem::remove(root + "/link");
  }
}

#ifdef QELVO_TEST_HOOKS
// The file changes between its first information and the one read after hashing: a new
// last-write time or a new size, each refused with the text of a file changed while verified.
TEST(ClientExecutable, AnExecutableChangedWhileItIsHashedIsRefused) {
  constexpr char kChangedWhileVerified[] =
      "the selected Velmoran executable changed after verification: the executable changed while "
      "it was verified";
  TempDir dir;
  const std::string root = dir / "client";
  make_client(root, kExe);
  const std::string exe = root + "/bin32/velmoran.exe";
  const std::function<void(const std::string&)> changes[] = {
      [](const std::string& path) {
        struct timespec times[2] = {{0, UTIME_OMIT}, {12345, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
      },
      [](const std::string& path) { ASSERT_EQ(::truncate(path.c_str(), 4), 0); },
  };
  for (const auto& change : changes) {
    write_file(exe, kExe);
    std::string hashed_path;
    test_hooks::set_after_executable_hashed([&](const std::string& path) {
      hashed_path = path;
      change(path);
    });
    const std::string outcome = verify_text(root, catalog_for(kExe));
    test_hooks::set_after_executable_hashed({});
    EXPECT_EQ(outcome, kChangedWhileVerified);
    EXPECT_EQ(hashed_path, std::filesystem::canonical(exe).string());
  }
  // Untouched, the same file passes.
  write_file(exe, kExe);
  EXPECT_EQ(verify_text(root, catalog_for(kExe)), "ok");
}
#endif

}  // namespace
}  // namespace qelvo::launch
