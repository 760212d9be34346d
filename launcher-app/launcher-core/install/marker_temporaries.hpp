// Temporaries of the install marker's write: the safe-file layer writes the marker to the sibling
// "." + marker name + ".qelvo-new-" + PID + "-" + N and renames it, so a process killed before the
// rename leaves that sibling behind. Only the client-operation lock holder writes a marker, so any
// such sibling found while that lock is held belongs to no running write.
#pragma once

#include <string>
#include <string_view>

namespace qelvo::install {

// True for exactly "..qelvo-v2-installing.json.qelvo-new-" followed by decimal digits, "-" and
// decimal digits.
bool is_marker_temporary_name(std::string_view name);

// The clean-up beside a marker write or removal: removes every regular file directly in the client
// root `root` whose name is a marker temporary; the root is opened through the no-follow walk,
// other objects with such names (folders, links) are left alone, and the root is synced after a
// removal. Best effort, like the clean-up of every crash-safe write: a failure leaves the entries
// where they are, is not reported and fails no write or removal.
void clear_marker_temporaries(const std::string& root);

}  // namespace qelvo::install
