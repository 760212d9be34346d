#include "launcher-core/assessment/assessment_error.hpp"

#include <array>

#include "launcher-core/files/content_file_error.hpp"

namespace qelvo::assessment {
namespace {

constexpr std::array<std::string_view, 4> kVerdictJson{"ready", "updateAvailable",
                                                       "repairAvailable", "unsupportedFiles"};

}  // namespace

std::string_view verdict_json(AssessmentVerdict verdict) {
  return kVerdictJson[static_cast<std::size_t>(verdict)];
}

ClientAssessmentError ClientAssessmentError::installed_target_mismatch(TargetId target) {
  ClientAssessmentError e(Kind::InstalledTargetMismatch);
  e.target_ = target;
  return e;
}

ClientAssessmentError ClientAssessmentError::update_recovery_required(std::string marker_path) {
  ClientAssessmentError e(Kind::UpdateRecoveryRequired);
  e.text_ = std::move(marker_path);
  return e;
}

ClientAssessmentError ClientAssessmentError::client_update(install::ClientUpdateError inner) {
  ClientAssessmentError e(Kind::ClientUpdate);
  e.client_update_ = std::make_shared<const install::ClientUpdateError>(std::move(inner));
  return e;
}

ClientAssessmentError ClientAssessmentError::content(content_v2::ContentV2Error inner) {
  ClientAssessmentError e(Kind::ContentV2);
  e.content_ = std::make_shared<const content_v2::ContentV2Error>(std::move(inner));
  return e;
}

ClientAssessmentError ClientAssessmentError::target_preparation(
    install::TargetPreparationError inner) {
  ClientAssessmentError e(Kind::TargetPreparation);
  e.preparation_ = std::make_shared<const install::TargetPreparationError>(std::move(inner));
  return e;
}

ClientAssessmentError ClientAssessmentError::client_process(locks::RunningClientError inner) {
  ClientAssessmentError e(Kind::ClientProcess);
  e.running_ = std::move(inner);
  return e;
}

ClientAssessmentError ClientAssessmentError::from_unfinished_install(
    install::UnfinishedInstall unfinished) {
  if (unfinished.kind == install::UnfinishedInstall::Kind::ClientUpdate &&
      unfinished.client_update) {
    return client_update(std::move(*unfinished.client_update));
  }
  return update_recovery_required(std::move(unfinished.marker_path));
}

std::string ClientAssessmentError::text() const {
  switch (kind_) {
    case Kind::InstalledTargetMismatch:
      return "installed target " + std::string(install::target_display_name(target_)) +
             " does not match the signed release";
    case Kind::UpdateRecoveryRequired:
      return "client update recovery is required before assessment: " +
             files::display_path(text_);
    case Kind::ClientUpdate:
      return client_update_->text();
    case Kind::ContentV2:
      return content_->text();
    case Kind::TargetPreparation:
      return preparation_->text();
    case Kind::ClientProcess:
      return running_.text();
  }
  return {};
}

}  // namespace qelvo::assessment
