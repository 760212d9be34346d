// Where the back end calls its test seam in every command's run; without QELVO_TEST_HOOKS it
// compiles to nothing.
//
// In test builds, QELVO_COMMAND_HOLD="<command>:<file>" holds the first run of that command before
// its body: it writes "held" into the file and waits (at most two minutes) until the file holds
// "go". A test can end the page's process, or change the world, while the command is in flight and
// has not touched the state yet.
//
// QELVO_ANSWER_HOLD="<command>:<file>" holds the first run of that command after its body, with its
// answer and the state that goes with it read, right before the answer takes its place on the
// page's path, the same way: another command can answer in the meantime.
#pragma once

#include <string_view>

namespace qelvo::runtime::command_hooks {

#ifdef QELVO_TEST_HOOKS
void before_body(std::string_view command);
void before_answer(std::string_view command);
#else
inline void before_body(std::string_view) {}
inline void before_answer(std::string_view) {}
#endif

}  // namespace qelvo::runtime::command_hooks
