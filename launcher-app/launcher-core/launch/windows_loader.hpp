// Finding the program this desktop runs Windows programs with (Wine), the way the desktop itself
// finds it: an enabled binfmt_misc rule for Windows programs (the "MZ" magic at offset 0, or the
// extension "exe") whose interpreter is Wine's loader (its name begins with "wine") names it;
// without one, the program "wine" on PATH. The game client is a
// Windows program, so Play needs one of them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.hpp"
#include "platform/os/error.hpp"

namespace qelvo::launch {

// Where the search looks. The defaults are the system's; tests name their own.
struct LoaderSearch {
  std::string binfmt_dir = "/proc/sys/fs/binfmt_misc";
  // The PATH value to search; unset: the environment's PATH (the system's default path when the
  // environment has none).
  std::optional<std::string> path;
};

// The texts of a desktop that cannot run Windows programs.
inline constexpr std::string_view kNoWindowsLoader =
    "this desktop cannot run Windows programs: no Windows program loader was found (install Wine: "
    "the program \"wine\" on PATH, or a binfmt_misc rule for Windows programs)";
// Followed by the loader's path, then kRuleLoaderMissingEnd.
inline constexpr std::string_view kRuleLoaderMissing =
    "this desktop cannot run Windows programs: the Windows program loader ";
inline constexpr std::string_view kRuleLoaderMissingEnd =
    " that the system's binfmt_misc rule names is missing, and no program \"wine\" is on PATH";

// One rule of the binfmt_misc folder, as the kernel shows it.
struct BinfmtRule {
  bool enabled = false;
  std::string interpreter;
  bool windows = false;  // matches "MZ" at offset 0 or the extension "exe"
};
// Reads the text of one rule file ("enabled", "interpreter ...", "offset N", "magic HEX",
// "mask HEX", "extension .EXT").
BinfmtRule parse_binfmt_rule(std::string_view text);

// The loader's path, or an error whose text says what is missing. A rule whose loader is not an
// executable file, or not Wine's, is passed over; the first usable rule wins (in the order the
// folder lists them), then PATH. binfmt_misc switched off
// as a whole ("status" disabled) counts as no rule.
Result<std::string, platform::OsError> find_windows_loader(const LoaderSearch& search = {});

}  // namespace qelvo::launch
