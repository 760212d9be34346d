// The game starter (game_starter.c): the Windows program the launcher runs through the Wine loader
// to start the game client. Its bytes are compiled into the launcher, which writes them out as
// kFileName where it runs the starter from.
#pragma once

#include <cstdint>
#include <span>

namespace qelvo::game_starter {

inline constexpr char kFileName[] = "qelvo-game-starter.exe";

// The starter's bytes, built with this launcher.
std::span<const std::uint8_t> image();

}  // namespace qelvo::game_starter
