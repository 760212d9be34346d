// Which processes are the game client, for the running-client check. The client is a Windows
// program that the desktop runs through its Windows loader (Wine), so a running client shows in one
// of these ways, from its first moment on:
//  - a process named after the client's file (its /proc comm or the file of its executable): the
//    kernel names a process after the file it starts, also one it hands to a binfmt_misc loader,
//    and the loader renames it so once the program is loaded;
//  - a loader process (named "wine", "wine64", "wine-preloader" or "wine64-preloader", as comm or
//    executable) whose command line names the client's file or one of the launcher's game starters
//    (32-bit or 64-bit), which start the client: the loader's first second or so, before it renames
//    the process.
// Names are compared with ASCII letters folded; a path's last component counts, with "/" or "\"
// as separators.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/os/processes.hpp"

namespace qelvo::locks {

// Whether `entry` is a client process. `command_line` is read only for a loader process; a loader
// whose command line reads empty every time (one in the middle of an exec) counts as a client.
bool is_client_process(const platform::ProcessEntry& entry,
                       std::vector<std::string> (*command_line)(int pid, std::size_t limit) =
                           &platform::read_command_line);

// Whether `name` (a comm of at most 15 bytes, or an executable's file name) is a Windows loader's.
bool is_windows_loader_name(std::string_view name);

}  // namespace qelvo::locks
