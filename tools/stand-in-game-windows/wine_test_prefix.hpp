// Wine prefixes for tests that run Windows programs (the game starter, the Windows stand-in game).
//
// Hosts differ in what they run: on some the kernel runs no 32-bit program, so Wine's 32-bit
// loader cannot start (and Debian's `wine`, which picks that loader once it is installed, fails
// for every program). What this host runs is found out once per test run (windows_host). Where it
// runs no 32-bit Windows program, the tests play through the 64-bit loader, as a desktop with only
// Wine's 64-bit part reaches it (a `wine` first on PATH that runs wine64), with the 64-bit builds of
// the game starter and the Windows stand-in; the tests about 32-bit programs skip, saying why.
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

// What this host's Wine runs. Decided once per test run and build folder (kept beside the
// template prefix, under its lock): 32-bit Windows programs run when the kernel runs 32-bit
// programs and Wine's 32-bit loader (the "wine" beside "wine64") starts.
struct WindowsHost {
  bool runs_32_bit = false;
  std::string why_not;  // when it does not: why, as a skipping test says it
};
const WindowsHost& windows_host();

// For a test about 32-bit Windows programs: skips it on a host that runs none, saying why.
#define QELVO_SKIP_WITHOUT_32_BIT_WINDOWS_PROGRAMS()                                    \
  do {                                                                                  \
    if (!::qelvo::test::windows_host().runs_32_bit) {                                   \
      GTEST_SKIP() << "32-bit Windows programs do not run on this host: "               \
                   << ::qelvo::test::windows_host().why_not;                            \
    }                                                                                   \
  } while (false)

// The built Windows stand-in game (tools/stand-in-game-windows), to be copied into a test client as
// bin32/velmoran.exe: of the kind this host runs (32-bit like the client where it can).
std::string windows_stand_in_game_path();
// The stand-in built as a 32-bit and as a 64-bit program.
std::string windows_stand_in_game_32_path();
std::string windows_stand_in_game_64_path();

// The built game starter (launcher-app/game-starter): of the kind this host runs, and either kind.
std::string game_starter_path();
std::string game_starter_32_path();
std::string game_starter_64_path();

// The Wine loader the tests run Windows programs with: "wine" on PATH where the host runs 32-bit
// Windows programs; elsewhere a "wine" of the test folder that runs Wine's 64-bit loader. Empty
// when there is none.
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
// WINEDEBUG=-all; and, where the tests play through the 64-bit loader, PATH with the folder of
// wine_loader_path() first, so the launcher finds that loader as "wine".
std::map<std::string, std::string> wine_prefix_environment(const std::string& dir);

// Sets wine_prefix_environment(dir) in this process's environment.
void use_wine_prefix(const std::string& dir);

// Ends the prefix's wineserver and every Windows process of the prefix (`wineserver -k`), then
// removes the server's own folder (in TMPDIR, else /tmp) and `dir`. Errors are ignored.
void remove_wine_prefix(const std::string& dir);

}  // namespace qelvo::test
