// The folder chain that leads to the repair source, as the location probe accepts or refuses it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "launcher-core/install/repair_location.hpp"
#include "support.hpp"

namespace qelvo::install {
namespace {

using namespace testing;

struct ChainCase {
  const char* name;
  const char* data_root;  // relative to the test folder
  // Builds the folders and links under the test folder `d`.
  std::function<void(const std::string& d)> build;
  // The error text, with "@" standing for the test folder; "ok" when the probe passes.
  std::string text;
};

std::string with_folder(std::string text, const std::string& folder) {
  for (std::size_t at; (at = text.find('@')) != std::string::npos;) text.replace(at, 1, folder);
  return text;
}

void make_folders(const std::string& path) { std::filesystem::create_directories(path); }

void make_link(const std::string& target, const std::string& at) {
  ASSERT_EQ(::symlink(target.c_str(), at.c_str()), 0) << at;
}

// The data root and the repair folder lie outside the client, so no conflict is found; what is
// checked is the nearest existing folder on the way to the repair source: every component of it a
// plain folder. A link anywhere on that chain (the data root, the repair folder, a folder above
// them, a link to nothing), or a file where a folder should be, is refused with the storage error
// naming the first such component; a path that cannot be looked up at all (a link to itself on the
// way) is the I/O error. The probe only reads: nothing is made, neither at the links' targets nor
// under the data root.
TEST(RepairLocation, ThePathToTheRepairSourceMustBeAPlainFolderChain) {
  const std::string unsafe =
      "target preparation storage failed: launcher content path is "
      "redirected or unsafe: ";
  const ChainCase cases[] = {
      {"a plain data root without its repair folder", "data",
       [](const std::string& d) { make_folders(d + "/data"); }, "ok"},
      {"a data root that does not exist yet", "new/data", [](const std::string&) {}, "ok"},
      {"the data root is a link", "data",
       [](const std::string& d) {
         make_folders(d + "/real");
         make_link(d + "/real", d + "/data");
       },
       unsafe + "@/data"},
      {"the repair folder is a link", "data",
       [](const std::string& d) {
         make_folders(d + "/data");
         make_folders(d + "/real");
         make_link(d + "/real", d + "/data/.qelvo-v2-repair");
       },
       unsafe + "@/data/.qelvo-v2-repair"},
      {"the repair folder is a link to nothing", "data",
       [](const std::string& d) {
         make_folders(d + "/data");
         make_link(d + "/nothing", d + "/data/.qelvo-v2-repair");
       },
       unsafe + "@/data/.qelvo-v2-repair"},
      {"a folder above the data root is a link", "up/data",
       [](const std::string& d) {
         make_folders(d + "/real/data");
         make_link(d + "/real", d + "/up");
       },
       unsafe + "@/up"},
      {"a missing data root under a link", "up/data",
       [](const std::string& d) {
         make_folders(d + "/real");
         make_link(d + "/real", d + "/up");
       },
       unsafe + "@/up"},
      {"the repair folder is a file", "data",
       [](const std::string& d) {
         make_folders(d + "/data");
         write_file(d + "/data/.qelvo-v2-repair", "not a folder");
       },
       unsafe + "@/data/.qelvo-v2-repair"},
      {"the data root lies under a file", "file/data",
       [](const std::string& d) { write_file(d + "/file", "not a folder"); }, unsafe + "@/file"},
      {"the data root lies under a link to itself", "loop/data",
       [](const std::string& d) { make_link(d + "/loop", d + "/loop"); },
       "target preparation I/O failed: Too many levels of symbolic links (os error 40)"},
  };
  for (const ChainCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    make_client_folders(dir / "client");
    c.build(dir.path());
    const auto listing = [&] {
      std::string names;
      for (const auto& e : std::filesystem::recursive_directory_iterator(dir.path())) {
        names += e.path().string() + "\n";
      }
      return names;
    };
    const std::string before = listing();
    auto probed = inspect_repair_source(dir / "client", dir / c.data_root);
    EXPECT_EQ(probed ? std::string("ok") : probed.error().text(), with_folder(c.text, dir.path()));
    if (probed) {
      EXPECT_EQ(probed.value(),
                dir / (std::string(c.data_root) + "/.qelvo-v2-repair/game-pak-pristine.zst"));
    }
    EXPECT_EQ(listing(), before);
  }
}

}  // namespace
}  // namespace qelvo::install
