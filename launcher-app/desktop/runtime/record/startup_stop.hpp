// Why start-up stops before the window: the outcome the launcher-update start-up steps and the
// runtime's construction share.
#pragma once

#include <string>
#include <utility>

namespace qelvo::runtime {

// Why start-up stops before the window, with the exit code the program ends with.
struct StartupStop {
  enum class Kind {
    AlreadyRunning,      // another launcher holds the instance lock: the text, exit code 2
    Failed,              // any other failed step: a panic, exit code 101
    RecoveryHandedOver,  // the recovery updater was started to settle an update: exit code 0
  };
  Kind kind = Kind::Failed;
  std::string text;
  int exit_code = 101;

  static StartupStop failed(std::string text) { return {Kind::Failed, std::move(text), 101}; }
};

}  // namespace qelvo::runtime
