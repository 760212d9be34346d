// The update check of `check_launcher_update`: fetches the signed update manifest and its
// signature (each GET repeated once after an Unavailable answer), verifies them, compares the
// offered version with the running one and checks a newer release against the update pin.
#pragma once

#include <optional>
#include <string>

#include "launcher-core/api/api_client.hpp"
#include "launcher-core/selfupdate/context.hpp"
#include "launcher-core/selfupdate/trust_key.hpp"
#include "launcher-core/selfupdate/update_state.hpp"

namespace qelvo::selfupdate {

inline constexpr std::string_view kNoReleaseMessage = "No launcher update release is available.";

// The check's result: available with the accepted release, current, or failed (neither flag).
struct LauncherUpdateCheckOutcome {
  LauncherUpdateState state;
  std::optional<LauncherUpdateRelease> release;  // exactly when the state is available
};

// The network and verification part alone; touches no record and emits nothing. Blocks.
LauncherUpdateCheckOutcome run_launcher_update_check(const api::ApiClient& api,
                                                     const LauncherUpdateTrustKey& key,
                                                     const std::string& pin_path,
                                                     const std::string& current_version);

// The whole command body; the caller holds the launcher-update operation lock. Without a trust key
// the record's state is answered unchanged and nothing else happens. Otherwise: the updater's
// error report is deleted, the record becomes checking with no pending release ("changed" is
// emitted), the check runs, and its outcome is stored and emitted. Answers the stored state.
LauncherUpdateState check_launcher_update(LauncherUpdateSink& sink,
                                          const LauncherUpdateContext& context);

}  // namespace qelvo::selfupdate
