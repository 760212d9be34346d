#include "launcher-core/update/runtime_host.hpp"

#include "launcher-core/launch/client_paths.hpp"

namespace qelvo::update {

bool same_pending_recovery(const PendingRecovery& a, const PendingRecovery& b) {
  return a.selection_generation == b.selection_generation &&
         launch::same_path_components(a.client_root, b.client_root);
}

bool pending_matches_selection(const PendingRecovery& pending, const ClientSelection& selection) {
  return selection.client_root && pending.selection_generation == selection.generation &&
         launch::same_path_components(pending.client_root, *selection.client_root);
}

}  // namespace qelvo::update
