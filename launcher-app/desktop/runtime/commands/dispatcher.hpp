// The page's commands: the table of their names, lock policies and entries, and the decoding of a
// call's arguments with the shell's argument texts.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "desktop/runtime/state/runtime_error.hpp"
#include "platform/base/json.hpp"
#include "platform/base/result.hpp"

namespace qelvo::runtime {

class CommandArgs;
struct CommandContext;

// Which of the runtime's operation locks a command's body takes, and how. The bodies take the locks
// themselves (between their guard checks); the table states it so that one place shows it, and the
// table's tests hold it to that. The state mutex is only ever held briefly and is not listed.
enum class LockPolicy {
  None,                 // neither the client-operation nor the launcher-update lock
  TryClientOperation,   // tries the client-operation lock; when it is held, answers at once
  WaitClientOperation,  // waits for the client-operation lock
  WaitLauncherUpdate,   // waits for the launcher-update lock
  // tries the client-operation lock (answering at once when it is held), then waits for the
  // launcher-update lock
  TryClientOperationThenWaitLauncherUpdate,
};

// The state that goes with a command's answer, for a page that takes it in place of the answer
// when the page that asked has ended (page_state.hpp).
enum class PageState {
  Launcher,        // the launcher's state snapshot
  LauncherUpdate,  // the launcher-update state
  // the settings record and the launcher's state snapshot: for a command that changes the
  // settings, which a page reads itself only when it loads
  Settings,
};

// One command of the page: its exact name, its lock policy, its entry, which decodes the call's
// arguments and hands them to the command's body, and the state that goes with its answer.
struct CommandSpec {
  std::string_view name;
  LockPolicy locks;
  Result<std::string, RuntimeError> (*run)(CommandContext& ctx, const CommandArgs& args);
  PageState page_state = PageState::Launcher;
};

// The 22 commands, in the page's order.
std::span<const CommandSpec> command_table();
// The command of that exact (case-sensitive) name, or null.
const CommandSpec* find_command(std::string_view name);
bool is_command(std::string_view name);

// The call's arguments (a JSON object; extra keys are ignored).
class CommandArgs {
 public:
  // Parses the arguments text of a call; empty text means no arguments.
  static Result<CommandArgs, RuntimeError> parse(std::string_view command, std::string_view text);

  // The name of the command the arguments were sent to.
  std::string_view command() const { return command_; }

  // A required string: MissingKey when absent, InvalidArgument with the decoder's description when
  // not a string.
  Result<std::string, RuntimeError> string(std::string_view key) const;
  // The same for a secret text (wiped when dropped).
  Result<SecretString, RuntimeError> secret(std::string_view key) const;
  Result<bool, RuntimeError> boolean(std::string_view key) const;

 private:
  std::string command_;
  json::Value value_;
};

}  // namespace qelvo::runtime
