// Wine prefixes for tests that run Windows programs (the game starter, the Windows stand-in game).
//
// Every test gets a prefix of its own: the tests run each in a process namespace of their own, and
// a wineserver serves only the processes of its namespace, so two tests never share one. A new
// prefix is a copy of a template prefix, made once per build folder and test run (scripts/test
// removes it at the start of its test phase) in <build>/test-wine/template, under a lock, so that
// no test pays the ten seconds or so of `wineboot` itself.
#pragma once

#include <map>
#include <string>

namespace qelvo::test {

// The built Windows stand-in game (tools/stand-in-game-windows), a 32-bit program like the client,
// to be copied into a test client as bin32/velmoran.exe.
std::string windows_stand_in_game_path();
// The same stand-in built as a 64-bit program.
std::string windows_stand_in_game_64_path();

// The built game starter (launcher-app/game-starter).
std::string game_starter_path();

// The Wine loader ("wine", looked for on PATH); empty when there is none.
std::string wine_loader_path();

// Makes `dir` a ready Wine prefix: a copy (cp -a) of the template, which is made first when it is
// missing: `wineboot -i` without Mono and Gecko (WINEDLLOVERRIDES="mscoree,mshtml="), no display,
// WineDbg's crash dialog off (ShowCrashDialog 0, so a crash under a test's virtual display opens no
// window), then `wineserver -w`. `dir` may exist (it must then be empty) or not. The copy's server
// is started to stay (`wineserver -p`) until remove_wine_prefix. Throws std::runtime_error when a
// step fails.
void prepare_wine_prefix(const std::string& dir);

// The environment entries a test gives the launcher (or any program it runs through the loader)
// so that Wine uses the prefix at `dir` and prints nothing of its own: WINEPREFIX=<dir> and
// WINEDEBUG=-all.
std::map<std::string, std::string> wine_prefix_environment(const std::string& dir);

// Ends the prefix's wineserver and every Windows process of the prefix (`wineserver -k`), then
// removes the server's own folder (in TMPDIR, else /tmp) and `dir`. Errors are ignored.
void remove_wine_prefix(const std::string& dir);

}  // namespace qelvo::test
