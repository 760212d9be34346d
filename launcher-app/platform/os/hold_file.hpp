// Test builds only (QELVO_TEST_HOOKS): the holds that keep a flow at a named point until the test
// lets it go. The test names the point and a file in an environment variable ("<point>:<file>");
// the flow writes "held" into the file and waits until the test writes "go" into it.
#pragma once

#ifdef QELVO_TEST_HOOKS
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qelvo::platform {

// The part after "<point>:" of the environment variable's value when the value names `point`.
std::optional<std::string> hold_value(const char* variable, std::string_view point);

enum class HoldEnd { Go, Stopped, TimedOut };

// Writes "held" into `file`, then waits (at most two minutes) until the file holds "go" or `stop`
// (when given) answers true, and says which ended the hold.
HoldEnd hold_until_go(const std::string& file, const std::function<bool()>& stop = {});

}  // namespace qelvo::platform
#endif
