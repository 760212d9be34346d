// Temporaries of the install marker's write: the safe-file layer writes the marker to the sibling
// "." + marker name + ".qelvo-new-" + PID + "-" + N and renames it, so a process killed before the
// rename leaves that sibling behind. The client-operation lock orders the marker writes of one
// launcher only: launchers with data folders of their own may share a client folder, so a sibling
// may belong to another launcher's write in progress, and only leftovers of ended writers go.
#pragma once

#include <string>
#include <string_view>

namespace qelvo::install {

// True for exactly "..qelvo-v2-installing.json.qelvo-new-" followed by decimal digits, "-" and
// decimal digits.
bool is_marker_temporary_name(std::string_view name);

// The clean-up after a marker removal (a marker write clears the same leftovers through the
// safe-file layer's own clean-up): removes the regular files directly in the client root `root`
// whose name is a marker temporary and that ended writers left (the writer process no longer
// exists and the file was last modified at least a minute ago). The root
// is opened through the no-follow walk; a temporary of a live writer or a recent one stays, other
// objects with such names (folders, links) are left alone, and the root is synced after a removal.
// Best effort, like the clean-up of every crash-safe write: a failure leaves the entries where they
// are, is not reported and fails no removal.
void clear_marker_temporaries(const std::string& root);

}  // namespace qelvo::install
