// The environment the Windows program loader runs with: the marker of the game's process, and a
// UTF-8 character set for the client's path whatever the desktop's locale.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "launcher-core/launch/windows_start.hpp"

namespace qelvo::launch {
namespace {

using Env = std::vector<std::string>;

// The locale's character set is the one the C library gives when it loads the locale, whatever
// its name says: "C.UTF-8" is installed wherever the launcher runs; "xx_YY.UTF-8" is on no system.
TEST(LoaderEnvironment, TheLocaleGetsAUtf8CharacterSetAndTheMarkerIsAdded) {
  const std::string marker = "QELVO_GAME_START=0123";
  struct Case {
    Env given;
    Env expected;
  };
  const Case cases[] = {
      // A locale that loads with UTF-8 stays as it is, from whichever variable decides.
      {{"PATH=/bin", "LANG=C.UTF-8"}, {marker, "PATH=/bin", "LANG=C.UTF-8"}},
      {{"LANG=C", "LC_CTYPE=C.utf8"}, {marker, "LANG=C", "LC_CTYPE=C.utf8"}},
      {{"LANG=C", "LC_ALL=C.UTF-8@euro"}, {marker, "LANG=C", "LC_ALL=C.UTF-8@euro"}},
      {{"LANG=xx_YY.UTF-8", "LC_CTYPE=C.UTF-8"}, {marker, "LANG=xx_YY.UTF-8", "LC_CTYPE=C.UTF-8"}},
      // Another character set, or none, gets LC_CTYPE=C.UTF-8.
      {{"PATH=/bin"}, {marker, "PATH=/bin", "LC_CTYPE=C.UTF-8"}},
      {{"LANG=C"}, {marker, "LANG=C", "LC_CTYPE=C.UTF-8"}},
      {{"LANG=de_DE.ISO-8859-1", "LC_CTYPE=POSIX"}, {marker, "LANG=de_DE.ISO-8859-1", "LC_CTYPE=C.UTF-8"}},
      {{"LANG=C.UTF-8", "LC_CTYPE=POSIX"}, {marker, "LANG=C.UTF-8", "LC_CTYPE=C.UTF-8"}},
      // So does a locale named UTF-8 that cannot be loaded (it is not installed): the C library
      // then keeps "C", whose set is ASCII.
      {{"LANG=xx_YY.UTF-8"}, {marker, "LANG=xx_YY.UTF-8", "LC_CTYPE=C.UTF-8"}},
      {{"LANG=C.UTF-8", "LC_CTYPE=xx_YY.utf8"}, {marker, "LANG=C.UTF-8", "LC_CTYPE=C.UTF-8"}},
      {{"LC_ALL=xx_YY.UTF-8"}, {marker, "LANG=xx_YY.UTF-8", "LC_CTYPE=C.UTF-8"}},
      // An LC_ALL that would override LC_CTYPE moves to LANG; the other LC_* variables stay.
      {{"LANG=C.UTF-8", "LC_ALL=C", "LC_MESSAGES=C.UTF-8", "HOME=/h"},
       {marker, "LC_MESSAGES=C.UTF-8", "HOME=/h", "LANG=C", "LC_CTYPE=C.UTF-8"}},
      // An older marker is replaced; empty values count as unset.
      {{"QELVO_GAME_START=old", "LC_ALL=", "LANG=C.UTF-8"}, {marker, "LC_ALL=", "LANG=C.UTF-8"}},
      {{"LC_ALL=", "LC_CTYPE=", "LANG=xx_YY.UTF-8"}, {marker, "LC_ALL=", "LANG=xx_YY.UTF-8", "LC_CTYPE=C.UTF-8"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(loader_environment(c.given, marker), c.expected) << ::testing::PrintToString(c.given);
  }
}

}  // namespace
}  // namespace qelvo::launch
