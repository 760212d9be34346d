// Steps shared by the two comparison routes (internal to the comparison).
#pragma once

#include <optional>
#include <string>

#include "launcher-core/assessment/assessment_error.hpp"
#include "launcher-core/assessment/client_assessment.hpp"
#include "launcher-core/assessment/compare.hpp"

namespace qelvo::assessment::compare_steps {

// The install-marker check, then the running-client check; the first refusal.
std::optional<ClientAssessmentError> guard_error(const std::string& root);

// The running-client check alone.
std::optional<ClientAssessmentError> running_client_error();

// The plan for the verdict, taking the held game archive out of `held`; the other held files are
// closed.
ClientAssessment plan_from_held(const content_v2::VerifiedRelease& release,
                                AssessmentVerdict verdict, install::VerifiedTargets held);

// The general route.
Result<ClientAssessment, ClientAssessmentError> compare_general(
    const content_v2::VerifiedRelease& required, const ClientLocation& location,
    std::string_view catalog_text, const install::ProgressSink& progress);

// The installed-release route; none when the client differs from the installed release (the
// caller then takes the general route).
Result<std::optional<ClientAssessment>, ClientAssessmentError> compare_installed(
    const content_v2::VerifiedRelease& required, const content_v2::VerifiedRelease& installed,
    const ClientLocation& location, const install::ProgressSink& progress);

}  // namespace qelvo::assessment::compare_steps
