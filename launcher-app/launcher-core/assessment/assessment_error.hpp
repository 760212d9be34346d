// The verdict of the client assessment and the one error of the assessment and the scan before
// launch. Errors that wrap another component's error show that error's text unchanged.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "launcher-core/content_v2/error.hpp"
#include "launcher-core/install/client_update_error.hpp"
#include "launcher-core/install/marker_file.hpp"
#include "launcher-core/install/target_preparation_error.hpp"
#include "launcher-core/locks/lock_files.hpp"

namespace qelvo::assessment {

using files::TargetId;

// How far the client is from the required release, in this order.
enum class AssessmentVerdict : std::uint8_t { Ready, UpdateAvailable, RepairAvailable,
                                              UnsupportedFiles };
// "ready", "updateAvailable", "repairAvailable", "unsupportedFiles".
std::string_view verdict_json(AssessmentVerdict verdict);

class ClientAssessmentError {
 public:
  // Variants in declaration order.
  enum class Kind : std::uint8_t {
    InstalledTargetMismatch,  // "installed target {} does not match the signed release"
    UpdateRecoveryRequired,   // "client update recovery is required before assessment: {}"
    ClientUpdate,             // the ClientUpdateError's text
    ContentV2,                // the ContentV2Error's text
    TargetPreparation,        // the TargetPreparationError's text
    ClientProcess,            // the RunningClientError's text
  };

  static ClientAssessmentError installed_target_mismatch(TargetId target);
  static ClientAssessmentError update_recovery_required(std::string marker_path);
  static ClientAssessmentError client_update(install::ClientUpdateError e);
  static ClientAssessmentError content(content_v2::ContentV2Error e);
  static ClientAssessmentError target_preparation(install::TargetPreparationError e);
  static ClientAssessmentError client_process(locks::RunningClientError e);
  // The marker check's refusal: UpdateRecoveryRequired, or ClientUpdate with its I/O error.
  static ClientAssessmentError from_unfinished_install(install::UnfinishedInstall e);

  Kind kind() const { return kind_; }
  TargetId target() const { return target_; }                   // InstalledTargetMismatch
  const std::string& marker_path() const { return text_; }      // UpdateRecoveryRequired
  const install::ClientUpdateError* client_update_error() const { return client_update_.get(); }
  const content_v2::ContentV2Error* content_error() const { return content_.get(); }
  const install::TargetPreparationError* preparation_error() const { return preparation_.get(); }
  const locks::RunningClientError& running_client() const { return running_; }

  // The display text; always valid UTF-8.
  std::string text() const;

 private:
  explicit ClientAssessmentError(Kind kind) : kind_(kind) {}
  Kind kind_;
  TargetId target_ = TargetId::ClientCompact;
  std::string text_;
  std::shared_ptr<const install::ClientUpdateError> client_update_;
  std::shared_ptr<const content_v2::ContentV2Error> content_;
  std::shared_ptr<const install::TargetPreparationError> preparation_;
  locks::RunningClientError running_;
};

}  // namespace qelvo::assessment
