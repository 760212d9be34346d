// What a session flow asks of the runtime once it has ended: one named state transition, what
// becomes of the held access token, the error text (or none: the caller answers its snapshot) and
// the error-log lines to append. The flows hold no lock; the runtime applies an outcome under its
// state mutex in one step:
//   1. settle_client_selection(outcome, <the current folder and selection generation>);
//   2. the held token: Keep, nothing; Clear, wipe and drop it; Replace, wipe it and hold
//      `new_access_token` (moved in);
//   3. the transition: None, nothing; ResetToSignedOut, reset_to_signed_out; PasswordResetRequired,
//      reset_to_signed_out, then phase and authentication passwordResetRequired, service
//      available, clientDisposition noClientSelected when no client is selected (none when one
//      is), contentVersion cleared; EnterMaintenance, enter_maintenance(maintenance_message,
//      auto_retry); ClearClientContract, clear_client_contract; ApplyAssessment, the executable
//      check of the configured folder (when there is one), set_client_selection(a folder is
//      configured, the check succeeded), apply_assessment(established->release, the verdict; any
//      verdict when none: no client is selected);
//   4. a copy of the snapshot.
// Steps 2 and 3 are skipped for an outcome marked `applied`: a flow applied it earlier through its
// context, where the state had to change before a next step (a credential-store deletion).
// With the mutex released it writes the log lines (`write_error_log`) and answers `error`, or the
// snapshot when there is none.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "launcher-core/content_v2/manifest.hpp"
#include "platform/base/secret.hpp"

namespace qelvo::session {

inline constexpr char kSignInAgainText[] = "sign in again";
inline constexpr char kSessionExpiredText[] = "session expired; sign in again";
inline constexpr char kSelectionChangedText[] =
    "the selected client changed while it was being verified";

// The verdict of the client assessment.
enum class AssessmentVerdict : std::uint8_t {
  Ready,
  UpdateAvailable,
  RepairAvailable,
  UnsupportedFiles
};

// The configured client folder and the client selection generation, copied together under the
// state mutex.
struct ClientSelection {
  std::optional<std::string> client_root;
  std::uint64_t generation = 0;
};

// True when `now` names the same selection as `before`: the same generation, and both without a
// folder or both with folders equal component by component.
bool selection_still_matches(const ClientSelection& before, const ClientSelection& now);

// The transition the runtime applies, by the runtime's names.
enum class StateChange : std::uint8_t {
  None,
  ResetToSignedOut,       // reset_to_signed_out
  PasswordResetRequired,  // reset_to_signed_out, then the password-reset state
  EnterMaintenance,       // enter_maintenance(maintenance_message, auto_retry)
  ClearClientContract,    // clear_client_contract
  ApplyAssessment,        // set_client_selection and apply_assessment with `established`
};

enum class HeldTokenChange : std::uint8_t {
  Keep,     // the held access token stays as it is
  Clear,    // wipe and drop it
  Replace,  // wipe it and hold `new_access_token` (moved, not copied)
};

// A session established against a verified release; the client was assessed when a folder was
// configured.
struct EstablishedSession {
  content_v2::VerifiedRelease release;
  ClientSelection selection;                 // read before the assessment
  std::optional<AssessmentVerdict> verdict;  // none: no client folder was configured
};

struct ErrorLogLine {
  std::string context;
  std::string message;
};

struct SessionOutcome {
  StateChange change = StateChange::None;
  HeldTokenChange token = HeldTokenChange::Keep;
  SecretString new_access_token;  // Replace only
  // EnterMaintenance only.
  std::string maintenance_message;
  bool auto_retry = false;
  // ApplyAssessment only.
  std::optional<EstablishedSession> established;
  // None: success, the caller answers its snapshot.
  std::optional<std::string> error;
  // In order; written by the caller with `write_error_log`.
  std::vector<ErrorLogLine> log;
  // The held-token change and the transition were already applied (the context's apply_now): the
  // final commit only copies the snapshot and writes the log.
  bool applied = false;
};

// Under the state mutex, before an ApplyAssessment outcome is applied: when the selection changed
// since it was read, the outcome becomes ClearClientContract with the error "the selected client
// changed while it was being verified" (the new access token is still held). Other outcomes are
// left as they are.
void settle_client_selection(SessionOutcome& outcome, const ClientSelection& current);

// Appends the outcome's log lines to the error log of the data folder.
void write_error_log(const std::string& data_dir, const SessionOutcome& outcome);

}  // namespace qelvo::session
