// The game starter (game_starter.c): the Windows program the launcher runs through the Wine loader
// to start the game client. It is built as a 32-bit and as a 64-bit program, and the launcher runs
// the one of the client's kind. Their bytes are compiled into the launcher, which writes them out
// under these names where it runs the starter from.
#pragma once

#include <cstdint>
#include <span>

namespace qelvo::game_starter {

inline constexpr char kFileName[] = "qelvo-game-starter.exe";        // the 32-bit starter
inline constexpr char kFileName64[] = "qelvo-game-starter-64.exe";   // the 64-bit starter

// The starters' bytes, built with this launcher.
std::span<const std::uint8_t> image_32();
std::span<const std::uint8_t> image_64();

}  // namespace qelvo::game_starter
