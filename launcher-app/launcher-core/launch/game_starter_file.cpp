#include "launcher-core/launch/game_starter_file.hpp"

#include <algorithm>

#include "game-starter/game_starter_image.hpp"
#include "launcher-core/files/replace.hpp"
#include "launcher-core/files/safe_paths.hpp"

namespace qelvo::launch {
namespace {

// Whether the regular file at `path` holds exactly `bytes`; read through the safe-file layer, so a
// link anywhere on the way counts as not holding them (and the write then refuses it).
bool holds_bytes(const std::string& path, std::span<const std::uint8_t> bytes) {
  auto read = files::read_bounded_file(path, bytes.size());
  return read && read->has_value() && (*read)->size() == bytes.size() &&
         std::equal(bytes.begin(), bytes.end(),
                    reinterpret_cast<const std::uint8_t*>((*read)->data()));
}

}  // namespace

Result<std::string, platform::OsError> provide_game_starter(const std::string& data_dir,
                                                            WindowsBits bits) {
  const bool x64 = bits == WindowsBits::x64;
  const std::string path =
      files::join_path(files::join_path(data_dir, kGameStarterFolder),
                       x64 ? game_starter::kFileName64 : game_starter::kFileName);
  const auto image = x64 ? game_starter::image_64() : game_starter::image_32();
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
