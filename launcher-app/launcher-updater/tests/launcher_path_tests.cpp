// The launcher path check of update mode: on an ordinary folder, which tells letter cases apart,
// and on a real exFAT volume through FUSE, which resolves names ignoring letter case.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "exfat_volume.hpp"
#include "launcher-updater/program/update_modes.hpp"
#include "launcher-updater/tests/support.hpp"

namespace qelvo::updater {
namespace {

using testing::TempDir;
using testing::write_file;

const std::string kLauncherPathError =
    "the launcher path must name qelvo-launcher.exe in the install directory";

struct Row {
  const char* what;
  std::vector<std::string> files;    // made in the install folder, each with its own content
  std::vector<std::string> folders;  // made in the install folder
  std::string launcher;              // --launcher, relative to the install folder
  std::optional<std::string> error;  // none: accepted
};

void check_rows(const std::string& install_dir, const std::vector<Row>& rows) {
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    std::filesystem::remove_all(install_dir);
    ::mkdir(install_dir.c_str(), 0755);
    for (const std::string& name : row.files) write_file(install_dir + "/" + name, name, 0755);
    for (const std::string& name : row.folders) ::mkdir((install_dir + "/" + name).c_str(), 0755);
    auto checked = check_launcher_path(install_dir, install_dir + "/" + row.launcher);
    if (checked.ok()) {
      EXPECT_FALSE(row.error.has_value()) << "accepted";
    } else {
      EXPECT_EQ(checked.error().text(), row.error.value_or("accepted"));
    }
  }
}

// A folder that tells the spellings apart: another spelling is another file, or no file at all.
TEST(LauncherPath, AnOrdinaryFolderTakesOnlyTheExactName) {
  TempDir root;
  const std::string missing = "cannot use the install directory: " + os_error(ENOENT).text;
  check_rows(root / "install",
             {
                 {"the launcher file", {"qelvo-launcher.exe"}, {}, "qelvo-launcher.exe", {}},
                 {"a separate file of another spelling",
                  {"qelvo-launcher.exe", "Qelvo-Launcher.exe"},
                  {},
                  "Qelvo-Launcher.exe",
                  kLauncherPathError},
                 {"another spelling alone",
                  {"Qelvo-Launcher.exe"},
                  {},
                  "Qelvo-Launcher.exe",
                  kLauncherPathError},
                 {"a folder of another spelling",
                  {"qelvo-launcher.exe"},
                  {"Qelvo-Launcher.exe"},
                  "Qelvo-Launcher.exe",
                  kLauncherPathError},
                 {"another spelling that names nothing",
                  {"qelvo-launcher.exe"},
                  {},
                  "QELVO-LAUNCHER.EXE",
                  missing},
                 {"another name",
                  {"qelvo-launcher.exe", "qelvo-launcher.exe.bak"},
                  {},
                  "qelvo-launcher.exe.bak",
                  kLauncherPathError},
                 {"the launcher file of a sub-folder",
                  {"qelvo-launcher.exe", "sub/qelvo-launcher.exe"},
                  {},
                  "sub/qelvo-launcher.exe",
                  kLauncherPathError},
             });
}

// A drive formatted for Windows: any spelling of the launcher file's name reaches it, and the
// canonical path keeps the spelling it was given.
TEST(LauncherPath, AFolderThatIgnoresLetterCaseTakesEverySpellingOfTheLauncherFile) {
  TempDir scratch;
  qelvo::testing::ExfatVolume volume(scratch.path(), 16u << 20);
  if (volume.refusal()) GTEST_SKIP() << "no exFAT volume: " << *volume.refusal();
  check_rows(volume.root() / "install",
             {
                 {"the launcher file", {"qelvo-launcher.exe"}, {}, "qelvo-launcher.exe", {}},
                 {"capitalised", {"qelvo-launcher.exe"}, {}, "Qelvo-Launcher.exe", {}},
                 {"upper case", {"qelvo-launcher.exe"}, {}, "QELVO-LAUNCHER.EXE", {}},
                 {"another name in another spelling",
                  {"qelvo-launcher.exe", "qelvo-launcher.exe.bak"},
                  {},
                  "Qelvo-Launcher.exe.bak",
                  kLauncherPathError},
                 {"a launcher file stored in another spelling, given as stored",
                  {"Qelvo-Launcher.exe"},
                  {},
                  "Qelvo-Launcher.exe",
                  kLauncherPathError},
                 {"a launcher file stored in another spelling, given in a third",
                  {"Qelvo-Launcher.exe"},
                  {},
                  "QELVO-LAUNCHER.EXE",
                  kLauncherPathError},
             });
}

}  // namespace
}  // namespace qelvo::updater
