/*
 * Binds the assessment and recovery of this runtime into the callables that a session flow is
 * given. Each captures the runtime by reference and runs only when the flow calls it. Errors cross
 * over as plain text, and the runtime's verdict is translated into the session layer's own enum.
 */
#include "desktop/runtime/flows/session_client_steps.hpp"

#include <string>
#include <utility>

#include "desktop/runtime/flows/assessment_runtime.hpp"
#include "desktop/runtime/flows/client_flows.hpp"

namespace qelvo::runtime {
namespace {

// The switch has no default, so a compiler can warn about a new enumerator; a value outside the
// enum ends as UnsupportedFiles, never as Ready.
session::AssessmentVerdict session_verdict(AssessmentVerdict verdict) {
  switch (verdict) {
    case AssessmentVerdict::Ready:
      return session::AssessmentVerdict::Ready;
    case AssessmentVerdict::UpdateAvailable:
      return session::AssessmentVerdict::UpdateAvailable;
    case AssessmentVerdict::RepairAvailable:
      return session::AssessmentVerdict::RepairAvailable;
    case AssessmentVerdict::UnsupportedFiles:
      return session::AssessmentVerdict::UnsupportedFiles;
  }
  return session::AssessmentVerdict::UnsupportedFiles;
}

}  // namespace

session::AssessClient session_client_assessment(LauncherRuntime& runtime) {
  return [&runtime](const std::string& client_root, const content_v2::VerifiedRelease& release)
             -> Result<session::AssessmentVerdict, std::string> {
    auto verdict = assess_runtime_client(runtime, client_root, release);
    if (!verdict) return err(std::move(verdict).error());
    return session_verdict(*verdict);
  };
}

session::RecoverClient session_client_recovery(LauncherRuntime& runtime) {
  return [&runtime]() -> Status<std::string> {
    // Only the text of the recovery error survives; its type is unknown to the session flows.
    if (auto recovered = recover_client(runtime); !recovered) return err(recovered.error().text());
    return ok_unit;
  };
}

}  // namespace qelvo::runtime
