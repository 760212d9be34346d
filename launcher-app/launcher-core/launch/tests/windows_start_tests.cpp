// The environment the Windows program loader runs with: the marker of the game's process, and a
// UTF-8 character set for the client's path whatever the desktop's locale.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "launcher-core/launch/windows_start.hpp"

namespace qelvo::launch {
namespace {

using Env = std::vector<std::string>;

TEST(LoaderEnvironment, TheLocaleGetsAUtf8CharacterSetAndTheMarkerIsAdded) {
  const std::string marker = "QELVO_GAME_START=0123";
  struct Case {
    Env given;
    Env expected;
  };
  const Case cases[] = {
      // A UTF-8 locale stays as it is, from whichever variable decides.
      {{"PATH=/bin", "LANG=de_DE.UTF-8"}, {marker, "PATH=/bin", "LANG=de_DE.UTF-8"}},
      {{"LANG=C", "LC_CTYPE=en_US.utf8"}, {marker, "LANG=C", "LC_CTYPE=en_US.utf8"}},
      {{"LANG=C", "LC_ALL=C.UTF-8@euro"}, {marker, "LANG=C", "LC_ALL=C.UTF-8@euro"}},
      // Another character set, or none, gets LC_CTYPE=C.UTF-8.
      {{"PATH=/bin"}, {marker, "PATH=/bin", "LC_CTYPE=C.UTF-8"}},
      {{"LANG=C"}, {marker, "LANG=C", "LC_CTYPE=C.UTF-8"}},
      {{"LANG=de_DE.ISO-8859-1", "LC_CTYPE=de_DE"}, {marker, "LANG=de_DE.ISO-8859-1", "LC_CTYPE=C.UTF-8"}},
      {{"LANG=de_DE.UTF-8", "LC_CTYPE=POSIX"}, {marker, "LANG=de_DE.UTF-8", "LC_CTYPE=C.UTF-8"}},
      // An LC_ALL that would override LC_CTYPE moves to LANG.
      {{"LANG=en_US.UTF-8", "LC_ALL=C", "HOME=/h"}, {marker, "HOME=/h", "LANG=C", "LC_CTYPE=C.UTF-8"}},
      // An older marker is replaced; empty values count as unset.
      {{"QELVO_GAME_START=old", "LC_ALL=", "LANG=fr_FR.UTF-8"}, {marker, "LC_ALL=", "LANG=fr_FR.UTF-8"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(loader_environment(c.given, marker), c.expected) << ::testing::PrintToString(c.given);
  }
}

}  // namespace
}  // namespace qelvo::launch
