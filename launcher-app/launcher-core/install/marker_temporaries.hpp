// Temporaries of the install marker's write: the safe-file layer writes the marker to the sibling
// "." + marker name + ".qelvo-new-" + PID + "-" + N and renames it, so a process killed before the
// rename leaves that sibling behind. Only the client-operation lock holder writes a marker, so any
// such sibling found while that lock is held belongs to no running write.
#pragma once

#include <string>
#include <string_view>

#include "launcher-core/install/client_update_error.hpp"
#include "platform/base/result.hpp"

namespace qelvo::install {

// True for exactly "..qelvo-v2-installing.json.qelvo-new-" followed by decimal digits, "-" and
// decimal digits.
bool is_marker_temporary_name(std::string_view name);

// Removes every regular file directly in the client root `root` whose name is a marker temporary;
// the root is opened through the no-follow walk, other objects with such names (folders, links) are
// left alone, an entry that vanishes meanwhile is fine, and the root is synced after a removal.
// Failures are storage errors.
Status<ClientUpdateError> remove_marker_temporaries(const std::string& root);

}  // namespace qelvo::install
