// The managed update or repair of the selected client, from the player's click to the final
// verdict: recovery of an interrupted install and the guards; a fresh access token and the signed
// release; the pre-install assessment under launch.lock (only updateAvailable and repairAvailable
// go on); every content blob of the plan into the blob cache; the one preparation job followed in
// every case by client recovery; and a final scan against a freshly fetched release, ending ready
// with the completion notification, or in one precise error.
//
// Every state change goes through the host's named transitions, each step re-checking that the
// selected client is still the one the run started with. No failure path emits "state-changed";
// the command answers the error and the page asks for the state. The access tokens are wiped
// when the run ends; launch.lock has one owner at a time and is released on every path.
#pragma once

#include <cstdint>
#include <string>

#include "launcher-core/content_v2/fetch.hpp"
#include "launcher-core/update/content_blob_error.hpp"
#include "launcher-core/update/runtime_host.hpp"
#include "platform/base/result.hpp"

namespace qelvo::update {

class ManagedUpdateError {
 public:
  enum class Kind : std::uint8_t {
    PasswordResetRequired,        // "You must reset your password before you can play."
    ClientOperationActive,        // "refresh is unavailable while a client operation is active"
    UpdateNotNeeded,              // "update is allowed only when the signed required release needs changes"
    NoClientRoot,                 // "choose the Velmoran client directory first"
    NotSignedIn,                  // "sign in again"
    ChangedBeforeVerification,    // "the selected client changed before managed verification"
    ChangedDuringVerification,    // "the selected client changed during managed verification"
    UnsupportedFiles,             // "the selected client is not safely updateable or repairable"
    DuplicateTarget,              // "signed release selected a duplicate managed target"
    InstallationAndRecovery,      // "{} ; managed recovery also failed: {}"
    ChangedDuringInstallation,    // "the selected client changed during managed installation"
    ChangedDuringFinalVerification,  // "the selected client changed during final verification"
    NotConverged,  // "the desired signed release changed or the managed install did not converge; retry"
    // Texts of other operations, passed through unchanged:
    Recovery,      // client recovery
    Session,       // the session refresh, or the handling of a rejected session
    Release,       // the signed release fetch, as handled for the player
    Launch,        // the client executable check or launch.lock
    Assessment,    // the pre-install assessment, the final scan or the final assessment
    Download,      // a blob download, as handled for the player
    Installation,  // the preparation job
    Worker,        // a job that could not deliver a result
  };
  static ManagedUpdateError of(Kind kind) { return ManagedUpdateError(kind, {}, {}); }
  static ManagedUpdateError with_text(Kind kind, std::string text) {
    return ManagedUpdateError(kind, std::move(text), {});
  }
  static ManagedUpdateError installation_and_recovery(std::string installation,
                                                      std::string recovery) {
    return ManagedUpdateError(Kind::InstallationAndRecovery, std::move(installation),
                              std::move(recovery));
  }
  Kind kind() const { return kind_; }
  std::string text() const;

 private:
  ManagedUpdateError(Kind kind, std::string first, std::string second)
      : kind_(kind), first_(std::move(first)), second_(std::move(second)) {}
  Kind kind_;
  std::string first_;
  std::string second_;
};

struct ManagedUpdateSuccess {
  bool installed = false;  // false: the client was already ready and nothing was downloaded
  bool is_repair = false;
};

// The whole run. The caller holds the client-operation lock; the snapshot to answer with is the
// host's latest.
Result<ManagedUpdateSuccess, ManagedUpdateError> run_managed_update(RuntimeHost& host,
                                                                    const UpdateEnvironment& env);

// The player's text for a failed signed-release fetch: a rejected session signs out and forgets
// the retained session ("session expired; sign in again" or the deletion's text); a password reset
// runs its clean-up; anything else is logged under "managed content metadata" and enters
// maintenance (automatic retry only for the API's Unavailable).
std::string handle_managed_content_error(RuntimeHost& host, const UpdateEnvironment& env,
                                         const content_v2::ContentMetadataError& error);

// The player's text for a failed blob download: the session cases as above; a temporary failure
// is logged under "managed client download" and enters maintenance without automatic retry; any
// other failure is logged and abandons the update.
std::string handle_content_download_error(RuntimeHost& host, const UpdateEnvironment& env,
                                          const ContentBlobError& error);

}  // namespace qelvo::update
