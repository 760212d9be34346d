// Which processes the running-client check counts as the game client: by name, and loader
// processes by the program their command line names.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "launcher-core/locks/client_processes.hpp"

namespace qelvo::locks {
namespace {

std::map<int, std::vector<std::vector<std::string>>> g_lines;  // successive reads per pid
std::map<int, int> g_reads;

std::vector<std::string> scripted_command_line(int pid, std::size_t limit) {
  auto& reads = g_lines[pid];
  const int n = g_reads[pid]++;
  if (reads.empty()) return {};
  std::vector<std::string> line = reads[std::min<std::size_t>(n, reads.size() - 1)];
  if (line.size() > limit) line.resize(limit);
  return line;
}

TEST(ClientProcesses, NamesAndLoaderCommandLinesAreRecognised) {
  struct Case {
    const char* comm;
    const char* exe;
    std::vector<std::vector<std::string>> reads;
    bool client;
  };
  const Case cases[] = {
      {"velmoran.exe", "wine64", {}, true},
      {"VELMORAN.EXE", "", {}, true},
      {"x", "velmoran.exe", {}, true},
      // A loader whose command line names the client or the starter, by a Unix or Windows path.
      {"wine", "dash", {{"/bin/sh", "-e", "/usr/bin/wine", "/games/c/bin32/velmoran.exe"}}, true},
      {"wine64", "wine64", {{"/usr/lib/wine/wine64", "Z:\\games\\c\\bin32\\Velmoran.exe"}}, true},
      {"wine64-preloade", "wine64-preloader", {{"wine64-preloader", "wine64", "velmoran.exe"}}, true},
      {"7", "wine64", {{"/data/game-starter/qelvo-game-starter.exe"}}, true},
      {"wine64", "wine64", {{"wine64", "Z:\\d\\game-starter\\QELVO-GAME-STARTER-64.EXE"}}, true},
      // While a loader execs the next one its command line reads empty for a moment; one that
      // still reads empty after every read may be the game's loader on its way in.
      {"wine", "wine64", {{""}, {}, {"/usr/lib/wine/wine64", "/c/bin32/velmoran.exe"}}, true},
      {"wine", "wine64", {{""}, {}, {"/usr/lib/wine/wine64", "/c/notepad.exe"}}, false},
      {"wine", "wine64", {}, true},
      // A loader running another program, or any other process naming the client.
      {"wine64", "wine64", {{"/usr/lib/wine/wine64", "/c/notepad.exe", "velmoran.exe.bak"}}, false},
      {"services.exe", "wine64", {{"C:\\windows\\system32\\services.exe"}}, false},
      {"less", "less", {{"less", "/c/bin32/velmoran.exe"}}, false},
      {"wine64-preloadx", "x", {{"x", "velmoran.exe"}}, false},
  };
  int pid = 100;
  for (const Case& c : cases) {
    ++pid;
    g_lines[pid] = c.reads;
    platform::ProcessEntry entry;
    entry.pid = pid;
    entry.comm = c.comm;
    entry.exe_name = c.exe;
    EXPECT_EQ(is_client_process(entry, &scripted_command_line), c.client)
        << c.comm << " / " << c.exe;
  }
}

}  // namespace
}  // namespace qelvo::locks
