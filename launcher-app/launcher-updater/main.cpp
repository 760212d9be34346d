// The updater program: replaces the launcher's executables from a verified update archive, or
// settles an interrupted update, and starts the launcher again.
#include <signal.h>

#include <string>
#include <vector>

#include "launcher-updater/program/update_modes.hpp"
#include "platform/os/standard_descriptors.hpp"

int main(int argc, char** argv) {
  // A standard descriptor that was not handed to us is taken by /dev/null, so that no file the
  // updater opens later can end up as "standard error" and receive its messages.
  qelvo::platform::open_missing_standard_descriptors();
  // A standard error whose reader has gone must not end the updater in the middle of an update or
  // of its failure settlement: the write then fails quietly. The launcher it starts gets the
  // default disposition back.
  ::signal(SIGPIPE, SIG_IGN);
  // The arguments arrive split by the system, each value as the launcher passed it.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return qelvo::updater::updater_main(args);
}
