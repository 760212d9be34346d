// system.cfg: the merge rules and the safe write in the "Qelvo" folder of Documents.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

#include "launch_test_support.hpp"
#include "launcher-core/files/tests/leftover_plants.hpp"
#include "launcher-core/launch/system_cfg.hpp"
#include "platform/os/fault_injection.hpp"

namespace qelvo::launch {
namespace {

using qelvo::testing::ended_writer_pid;
using qelvo::testing::exists_no_follow;
using qelvo::testing::kOldAge;
using qelvo::testing::kYoungAge;
using qelvo::testing::own_pid;
using qelvo::testing::plant_file;
using qelvo::testing::read_file;
using qelvo::testing::set_age;
using qelvo::testing::write_file;
using testing::TempDir;

const std::string kBlock =
    "r_driver = \"DX10\"\nr_windowx = 0\nr_windowy = 0\nr_width = 1280\nr_height = 768\n"
    "r_fullscreen = 0\nr_vsync = 0\n";
constexpr char kUnsafe[] = "system.cfg path is redirected or unsafe";

TEST(SystemCfgMerge, FollowsTheLineRules) {
  struct Case {
    const char* name;
    std::string old_text;
    bool skip_intro;
    std::string expected;
  };
  const Case cases[] = {
      {"empty file", "", true,
       "option_sound = 4\n" + kBlock + "login_first_movie = 1\n\tlocale = en_us\n"},
      {"empty file, intro kept", "", false, "option_sound = 4\n" + kBlock + "\tlocale = en_us\n"},
      {"first locale replaced, later ones dropped",
       "  locale = de_de\nfoo = 1\nlocale = fr_fr\nbar = 2\noption_sound = 2\nr_driver = x\n",
       false, "\tlocale = en_us\nfoo = 1\nbar = 2\noption_sound = 2\nr_driver = x\n"},
      {"CR LF becomes LF", "a = 1\r\nb = 2\r\n", false,
       "a = 1\nb = 2\noption_sound = 4\n" + kBlock + "\tlocale = en_us\n"},
      {"last line without LF keeps its CR", "a = 1\r", false,
       "a = 1\r\noption_sound = 4\n" + kBlock + "\tlocale = en_us\n"},
      {"intro off keeps the movie line", "login_first_movie = 0\n", false,
       "login_first_movie = 0\noption_sound = 4\n" + kBlock + "\tlocale = en_us\n"},
      {"intro on replaces the first movie line",
       "login_first_movie = 0\n x\n\tlogin_first_movie = 0\n", true,
       "login_first_movie = 1\n x\noption_sound = 4\n" + kBlock + "\tlocale = en_us\n"},
      {"locale without blanks is not recognised", "locale=en\n", false,
       "locale=en\noption_sound = 4\n" + kBlock + "\tlocale = en_us\n"},
      {"only r_driver decides the display block", "r_driver = \"DX9\"\nr_height = 1\n", false,
       "r_driver = \"DX9\"\nr_height = 1\noption_sound = 4\n\tlocale = en_us\n"},
      {"indented keys count, Unicode white space included",
       "\xE3\x80\x80option_sound = 1\n\xC2\xA0r_driver = y\n\vlocale = xx\n", false,
       "\xE3\x80\x80option_sound = 1\n\xC2\xA0r_driver = y\n\tlocale = en_us\n"},
      {"blank lines stay", "\n\n", false, "\n\noption_sound = 4\n" + kBlock + "\tlocale = en_us\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(merge_system_cfg(c.old_text, "en_us", c.skip_intro), c.expected) << c.name;
  }
}

std::string write_text(const std::string& path, const std::string& locale = "en_us") {
  auto r = write_system_cfg(path, locale, true);
  return r ? std::string("ok") : r.error().text();
}

TEST(SystemCfgWrite, MakesTheFolderAndTheFileWhenNoneExists) {
  TempDir dir;
  const std::string cfg = dir / "Documents/Qelvo/system.cfg";
  ASSERT_EQ(write_text(cfg), "ok");
  EXPECT_EQ(read_file(cfg),
            "option_sound = 4\n" + kBlock + "login_first_movie = 1\n\tlocale = en_us\n");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "Documents/Qelvo"),
                          std::filesystem::directory_iterator()),
            1);
}

// A file under the earlier writers' fixed temporary name goes once it has not changed for a minute
// (its writer cannot be told, and may still be writing it before that); a link or folder there
// stays and does not stop the write.
TEST(SystemCfgWrite, MergesAnExistingFileAndClearsAnOldFixedTemporary) {
  struct Case {
    const char* name;
    void (*plant)(const std::string& at, const std::string& outside);
    bool removed;
  };
  const Case cases[] = {
      {"old file", [](const std::string& at, const std::string&) { plant_file(at, kOldAge); },
       true},
      {"young file", [](const std::string& at, const std::string&) { plant_file(at, kYoungAge); },
       false},
      {"link",
       [](const std::string& at, const std::string& outside) {
         std::filesystem::create_symlink(outside, at);
         set_age(at, kOldAge);
       },
       false},
      {"folder",
       [](const std::string& at, const std::string&) {
         std::filesystem::create_directory(at);
         set_age(at, kOldAge);
       },
       false},
  };
  for (const Case& c : cases) {
    TempDir dir;
    std::filesystem::create_directories(dir / "Documents/Qelvo");
    const std::string cfg = dir / "Documents/Qelvo/system.cfg";
    const std::string fixed = dir / "Documents/Qelvo/.system.cfg.qelvo-new";
    write_file(cfg, "locale = de_de\r\noption_sound = 1\r\nr_driver = x\r\n");
    write_file(dir / "outside.cfg", "keep");
    c.plant(fixed, dir / "outside.cfg");
    ASSERT_EQ(write_text(cfg, "fr_fr"), "ok") << c.name;
    EXPECT_EQ(read_file(cfg),
              "\tlocale = fr_fr\noption_sound = 1\nr_driver = x\nlogin_first_movie = 1\n")
        << c.name;
    EXPECT_NE(exists_no_follow(fixed), c.removed) << c.name;
    EXPECT_EQ(read_file(dir / "outside.cfg"), "keep") << c.name;
  }
}

// A write killed before its rename leaves its temporary beside system.cfg; the next write removes
// the plain files among them whose writer has ended and that have not changed for a minute, and
// nothing that another writer may still be writing (a live process id, or a recent change: the
// writer may run where this process cannot see it), nothing that is not a plain file and no other
// name.
TEST(SystemCfgWrite, TemporariesOfEndedWritesAreRemoved) {
  TempDir dir;
  const std::string qelvo = dir / "Documents/Qelvo";
  std::filesystem::create_directories(qelvo);
  write_file(dir / "outside.cfg", "keep");
  const std::string prefix = qelvo + "/.system.cfg.qelvo-new-";
  const std::string ended = ended_writer_pid();
  const std::string running = own_pid();
  const std::vector<std::string> removed = {prefix + ended + "-0", prefix + ended + "-17",
                                            prefix + "0-1", prefix + "99999999999999999999-2"};
  const std::vector<std::string> kept_files = {prefix + running + "-3",
                                               prefix + ended + "-",
                                               prefix + ended + "-5.tmp",
                                               prefix + "x-6",
                                               prefix + "-7",
                                               qelvo + "/.other.cfg.qelvo-new-" + ended + "-8",
                                               qelvo + "/system.cfg.qelvo-new-" + ended + "-9"};
  const std::string kept_young = prefix + ended + "-12";
  for (const std::string& f : removed) plant_file(f, kOldAge);
  for (const std::string& f : kept_files) plant_file(f, kOldAge, "other");
  plant_file(kept_young, kYoungAge, "other");
  const std::string kept_folder = prefix + ended + "-10";
  const std::string kept_link = prefix + ended + "-11";
  std::filesystem::create_directory(kept_folder);
  set_age(kept_folder, kOldAge);
  std::filesystem::create_symlink(dir / "outside.cfg", kept_link);
  set_age(kept_link, kOldAge);

  ASSERT_EQ(write_text(qelvo + "/system.cfg"), "ok");
  for (const std::string& f : removed) EXPECT_FALSE(exists_no_follow(f)) << f;
  for (const std::string& f : kept_files) EXPECT_EQ(read_file(f), "other") << f;
  EXPECT_EQ(read_file(kept_young), "other");
  EXPECT_TRUE(std::filesystem::is_directory(kept_folder));
  EXPECT_TRUE(std::filesystem::is_symlink(kept_link));
  EXPECT_EQ(read_file(dir / "outside.cfg"), "keep");
  EXPECT_EQ(read_file(qelvo + "/system.cfg"),
            "option_sound = 4\n" + kBlock + "login_first_movie = 1\n\tlocale = en_us\n");
}

#ifdef QELVO_TEST_HOOKS
// Removing leftovers is clean-up: one that cannot be removed (the first change on the disk, its
// removal, fails) leaves the write to go on.
TEST(SystemCfgWrite, ALeftoverThatCannotBeRemovedDoesNotFailTheWrite) {
  for (const std::string& leftover : {std::string(".system.cfg.qelvo-new"),
                                      ".system.cfg.qelvo-new-" + ended_writer_pid() + "-0"}) {
    TempDir dir;
    std::filesystem::create_directories(dir / "Documents/Qelvo");
    const std::string cfg = dir / "Documents/Qelvo/system.cfg";
    write_file(cfg, "a = 1\n");
    const std::string planted = dir / ("Documents/Qelvo/" + leftover);
    plant_file(planted, kOldAge);
    platform::fault_arm(1, platform::FaultAction::Eio);
    const std::string result = write_text(cfg);
    platform::fault_disarm();
    EXPECT_EQ(result, "ok") << leftover;
    EXPECT_EQ(read_file(cfg),
              "a = 1\noption_sound = 4\n" + kBlock + "login_first_movie = 1\n\tlocale = en_us\n")
        << leftover;
    EXPECT_TRUE(exists_no_follow(planted)) << leftover;
  }
}
#endif

TEST(SystemCfgWrite, ADocumentsFolderReachedThroughALinkIsUsed) {
  TempDir dir;
  std::filesystem::create_directories(dir / "elsewhere");
  std::filesystem::create_directory_symlink(dir / "elsewhere", dir / "Documents");
  ASSERT_EQ(write_text(dir / "Documents/Qelvo/system.cfg"), "ok");
  EXPECT_TRUE(exists_no_follow(dir / "elsewhere/Qelvo/system.cfg"));
}

TEST(SystemCfgWrite, RefusesRedirectedOrOddObjectsAndWritesNothingThroughThem) {
  struct Case {
    const char* name;
    void (*arrange)(const std::string& dir);
    std::string expected;
  };
  const Case cases[] = {
      {"system.cfg is a link",
       [](const std::string& d) {
         std::filesystem::create_directories(d + "/Documents/Qelvo");
         write_file(d + "/outside.cfg", "locale = de_de\n");
         std::filesystem::create_symlink(d + "/outside.cfg", d + "/Documents/Qelvo/system.cfg");
       },
       kUnsafe},
      {"system.cfg is a dangling link",
       [](const std::string& d) {
         std::filesystem::create_directories(d + "/Documents/Qelvo");
         std::filesystem::create_symlink(d + "/outside.cfg", d + "/Documents/Qelvo/system.cfg");
       },
       kUnsafe},
      {"system.cfg is a FIFO",
       [](const std::string& d) {
         std::filesystem::create_directories(d + "/Documents/Qelvo");
         ::mkfifo((d + "/Documents/Qelvo/system.cfg").c_str(), 0600);
       },
       kUnsafe},
      {"system.cfg is a folder",
       [](const std::string& d) {
         std::filesystem::create_directories(d + "/Documents/Qelvo/system.cfg");
       },
       kUnsafe},
      {"Qelvo is a link",
       [](const std::string& d) {
         std::filesystem::create_directories(d + "/Documents");
         std::filesystem::create_directories(d + "/outside");
         std::filesystem::create_directory_symlink(d + "/outside", d + "/Documents/Qelvo");
       },
       kUnsafe},
      {"Qelvo is a FIFO",
       [](const std::string& d) {
         std::filesystem::create_directories(d + "/Documents");
         ::mkfifo((d + "/Documents/Qelvo").c_str(), 0600);
       },
       kUnsafe},
      {"not UTF-8",
       [](const std::string& d) {
         std::filesystem::create_directories(d + "/Documents/Qelvo");
         write_file(d + "/Documents/Qelvo/system.cfg", "locale = \xE9t\xE9\n");
       },
       "could not update system.cfg: Invalid or incomplete multibyte or wide character "
       "(os error 84)"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    c.arrange(dir.path());
    const bool had_outside = exists_no_follow(dir / "outside.cfg");
    EXPECT_EQ(write_text(dir / "Documents/Qelvo/system.cfg"), c.expected) << c.name;
    if (had_outside) {
      EXPECT_TRUE(read_file(dir / "outside.cfg") == "locale = de_de\n" ||
                  read_file(dir / "outside.cfg") == "keep")
          << c.name;
    } else {
      EXPECT_FALSE(exists_no_follow(dir / "outside.cfg")) << c.name;
    }
    if (std::filesystem::is_directory(dir / "outside")) {
      EXPECT_TRUE(std::filesystem::is_empty(dir / "outside")) << c.name;
    }
  }
}

TEST(SystemCfgWrite, AnInvalidLocaleTouchesNothing) {
  TempDir dir;
  for (const std::string& locale : {std::string(), std::string("en-us"), std::string(17, 'a')}) {
    EXPECT_EQ(write_text(dir / "Documents/Qelvo/system.cfg", locale), "locale is invalid");
  }
  EXPECT_FALSE(exists_no_follow(dir / "Documents"));
  std::filesystem::create_directories(dir / "Documents/Qelvo");
  write_file(dir / "Documents/Qelvo/system.cfg", "a = 1\n");
  EXPECT_EQ(write_text(dir / "Documents/Qelvo/system.cfg", "x y"), "locale is invalid");
  EXPECT_EQ(read_file(dir / "Documents/Qelvo/system.cfg"), "a = 1\n");
}

TEST(SystemCfgWrite, ANonUtf8FileStaysUnchanged) {
  TempDir dir;
  std::filesystem::create_directories(dir / "Documents/Qelvo");
  write_file(dir / "Documents/Qelvo/system.cfg", "locale = \xE9\n");
  EXPECT_NE(write_text(dir / "Documents/Qelvo/system.cfg"), "ok");
  EXPECT_EQ(read_file(dir / "Documents/Qelvo/system.cfg"), "locale = \xE9\n");
}

// The existing file is read whole, up to 16 MiB; a larger one is refused and stays as it is.
TEST(SystemCfgWrite, AFileOverSixteenMebibytesStaysUnchanged) {
  TempDir dir;
  std::filesystem::create_directories(dir / "Documents/Qelvo");
  const auto path = dir / "Documents/Qelvo/system.cfg";
  const std::size_t bound = std::size_t{16} << 20;
  const std::string at_bound = "x = " + std::string(bound - 5, 'y') + "\n";
  ASSERT_EQ(at_bound.size(), bound);
  write_file(path, at_bound);
  EXPECT_EQ(write_text(path), "ok");
  EXPECT_TRUE(read_file(path).starts_with(at_bound));

  const std::string over = "x = " + std::string(bound - 4, 'y') + "\n";
  write_file(path, over);
  EXPECT_EQ(write_text(path), "could not update system.cfg: File too large (os error 27)");
  EXPECT_EQ(read_file(path), over);
}

}  // namespace
}  // namespace qelvo::launch
