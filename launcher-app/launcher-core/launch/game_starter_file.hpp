// The game starter's files: the Windows programs built with this launcher that start a Windows game
// client (windows_start.hpp), a 32-bit and a 64-bit one. The launcher carries their bytes and
// writes the one it runs out to <data folder>/game-starter/qelvo-game-starter.exe (32-bit) or
// qelvo-game-starter-64.exe (64-bit) whenever that file is missing or holds other bytes (an older
// launcher's, after a self-update), so the starter always matches the launcher that runs it.
#pragma once

#include <string>
#include <string_view>

#include "launcher-core/launch/windows_image.hpp"
#include "platform/base/result.hpp"
#include "platform/os/error.hpp"

namespace qelvo::launch {

inline constexpr char kGameStarterFolder[] = "game-starter";

// The path of the starter of kind `bits` once it holds the carried bytes. A file that cannot be
// read counts as one to write; a failed write gives "could not write the game starter: <text>".
Result<std::string, platform::OsError> provide_game_starter(const std::string& data_dir,
                                                            WindowsBits bits);

}  // namespace qelvo::launch
