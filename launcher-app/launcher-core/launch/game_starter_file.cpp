#include "launcher-core/launch/game_starter_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <vector>

#include "game-starter/game_starter_image.hpp"
#include "launcher-core/files/replace.hpp"
#include "launcher-core/files/safe_paths.hpp"
#include "platform/os/fd.hpp"

namespace qelvo::launch {
namespace {

// Whether the regular file at `path` (never through a link) holds exactly `bytes`.
bool holds_bytes(const std::string& path, std::span<const std::uint8_t> bytes) {
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return false;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uint64_t>(st.st_size) != bytes.size()) {
    return false;
  }
  std::vector<std::uint8_t> read(bytes.size());
  auto n = platform::read_full(fd.get(), read.data(), read.size());
  return n && *n == bytes.size() && std::equal(read.begin(), read.end(), bytes.begin());
}

}  // namespace

Result<std::string, platform::OsError> provide_game_starter(const std::string& data_dir) {
  const std::string path = files::join_path(files::join_path(data_dir, kGameStarterFolder),
                                            game_starter::kFileName);
  const auto image = game_starter::image();
  if (holds_bytes(path, image)) return path;
  auto written = files::write_file_atomically(
      path, std::string_view(reinterpret_cast<const char*>(image.data()), image.size()));
  if (!written) {
    return err(platform::OsError::custom("could not write the game starter: " +
                                         written.error().text()));
  }
  return path;
}

}  // namespace qelvo::launch
