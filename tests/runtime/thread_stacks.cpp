/*
 * Attaches gdb to a live process through run_child and returns text either way: the filtered
 * backtraces, or a diagnostic carrying gdb's exit code and output.
 */
#include "thread_stacks.hpp"

#include <map>
#include <sstream>
#include <vector>

#include "child_process.hpp"

namespace qelvo::testing {

std::string thread_stacks(int pid, std::chrono::milliseconds limit) {
  // An -iex command runs before gdb attaches and loads symbols, an -ex command after, so the
  // debuginfod setting has to come through -iex.
  const std::vector<std::string> argv = {"/usr/bin/gdb",
                                         "-nx",
                                         "-batch",
                                         "-iex",
                                         "set debuginfod enabled off",
                                         "-p",
                                         std::to_string(pid),
                                         "-ex",
                                         "thread apply all bt"};
  const ChildResult gdb =
      run_child(argv, {{"PATH", "/usr/bin:/bin"}, {"LANG", "C.UTF-8"}}, "", limit);
  // Exit code 0 alone is not enough: output without a "Thread " heading counts as a failure too.
  if (gdb.exit_code == 0 && gdb.out.find("Thread ") != std::string::npos) {
    // Without the debugger's "[New LWP n]" line per thread, which the stacks name again.
    std::istringstream lines(gdb.out);
    std::string stacks, line;
    while (std::getline(lines, line)) {
      if (line.rfind("[New LWP ", 0) != 0) stacks += line + "\n";
    }
    return stacks;
  }
  return "no stacks of process " + std::to_string(pid) + " (gdb ended with " +
         std::to_string(gdb.exit_code) + "):\n" + gdb.out + gdb.err;
}

}  // namespace qelvo::testing
