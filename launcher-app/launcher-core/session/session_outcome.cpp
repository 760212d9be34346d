#include "launcher-core/session/session_outcome.hpp"

#include "launcher-core/errorlog/error_log.hpp"
#include "launcher-core/launch/client_paths.hpp"

namespace qelvo::session {

bool selection_still_matches(const ClientSelection& before, const ClientSelection& now) {
  if (before.generation != now.generation) return false;
  if (before.client_root.has_value() != now.client_root.has_value()) return false;
  return !before.client_root || launch::same_path_components(*before.client_root, *now.client_root);
}

void settle_client_selection(SessionOutcome& outcome, const ClientSelection& current) {
  if (outcome.change != StateChange::ApplyAssessment || !outcome.established) return;
  if (selection_still_matches(outcome.established->selection, current)) return;
  outcome.change = StateChange::ClearClientContract;
  outcome.established.reset();
  outcome.error = kSelectionChangedText;
}

void write_error_log(const std::string& data_dir, const SessionOutcome& outcome) {
  for (const ErrorLogLine& line : outcome.log) {
    errorlog::append_error_log(data_dir, line.context, line.message);
  }
}

}  // namespace qelvo::session
