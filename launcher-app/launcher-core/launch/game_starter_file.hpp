// The game starter's file: the Windows program built with this launcher that starts a Windows game
// client (windows_start.hpp). The launcher carries its bytes and writes them out to
// <data folder>/game-starter/qelvo-game-starter.exe whenever that file is missing or holds other
// bytes (an older launcher's, after a self-update), so the starter always matches the launcher
// that runs it.
#pragma once

#include <string>
#include <string_view>

#include "platform/base/result.hpp"
#include "platform/os/error.hpp"

namespace qelvo::launch {

inline constexpr char kGameStarterFolder[] = "game-starter";

// The file's path once it holds the carried bytes. A file that cannot be read counts as one to
// write; a failed write gives "could not write the game starter: <text>".
Result<std::string, platform::OsError> provide_game_starter(const std::string& data_dir);

}  // namespace qelvo::launch
