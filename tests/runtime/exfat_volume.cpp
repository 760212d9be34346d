#include "exfat_volume.hpp"

#include <sys/mount.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <vector>

#include "child_process.hpp"

namespace qelvo::testing {
namespace {

namespace fs = std::filesystem;

constexpr long kFuseSuperMagic = 0x65735546;
constexpr auto kToolLimit = std::chrono::seconds(60);

// Runs a system tool to its end (bounded); none when it exits 0, else what it said.
std::optional<std::string> run_tool(const std::vector<std::string>& argv) {
  const ChildResult r =
      run_child(argv, {{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}}, "", kToolLimit);
  if (r.exit_code == 0) return std::nullopt;
  return argv[0] + " exited with " + std::to_string(r.exit_code) + ": " + r.err + r.out;
}

}  // namespace

ExfatVolume::ExfatVolume(const fs::path& folder, std::uintmax_t bytes) : root_(folder / "volume") {
  if (::geteuid() != 0) {
    refusal_ = "mounting a volume needs root";
    return;
  }
  for (const char* needed : {"/dev/fuse", "/dev/loop-control", "/usr/sbin/mkfs.exfat",
                             "/usr/sbin/mount.exfat-fuse", "/usr/bin/mount", "/usr/bin/umount"}) {
    if (!fs::exists(needed)) {
      refusal_ = std::string(needed) + " is missing";
      return;
    }
  }
  const fs::path image = folder / "exfat.img";
  std::ofstream(image).close();
  fs::resize_file(image, bytes);
  fs::create_directories(root_);
  if ((refusal_ = run_tool({"/usr/sbin/mkfs.exfat", image.string()}))) return;
  // "loop": the driver wants a block device when it runs as root; the loop device goes with the
  // mount.
  if ((refusal_ = run_tool(
           {"/usr/bin/mount", "-t", "exfat-fuse", "-o", "loop", image.string(), root_.string()}))) {
    return;
  }
  mounted_ = true;
  struct statfs st {};
  if (::statfs(root_.c_str(), &st) != 0 || st.f_type != kFuseSuperMagic) {
    refusal_ = "the mounted folder is not a FUSE file system";
  }
}

ExfatVolume::~ExfatVolume() {
  if (!mounted_) return;
  if (run_tool({"/usr/bin/umount", root_.string()})) ::umount2(root_.c_str(), MNT_DETACH);
}

}  // namespace qelvo::testing
