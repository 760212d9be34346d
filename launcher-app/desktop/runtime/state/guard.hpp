// Refusals of state-changing commands: the fixed texts of RuntimeGuardError and the state guards
// that the commands test under the state mutex.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "desktop/runtime/state/state.hpp"

namespace qelvo::runtime {

std::string_view guard_error_text(RuntimeGuardError error);
// Appends the refusal's text to `out`.
void format_runtime_guard_error(RuntimeGuardError error, std::string& out);

// Refresh, full verification, initialize and the managed update: a required password reset wins,
// then any activity.
std::optional<RuntimeGuardError> status_guard(const RuntimeState& s);
// Sign-in: refused only while an activity is set.
std::optional<RuntimeGuardError> sign_in_guard(const RuntimeState& s);
// Sign-out: refused while an activity is set or recovery is required.
std::optional<RuntimeGuardError> sign_out_guard(const RuntimeState& s);
// A change of the client folder: refused while an activity is set or recovery is required.
std::optional<RuntimeGuardError> client_change_guard(const RuntimeState& s);

}  // namespace qelvo::runtime
