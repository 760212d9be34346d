// The comparison of a client's four managed files with the required release, and the verdict.
//
// Two routes. When an older installed release of the same platform is known (the receipt's
// release, still vouched for by the pin), the client is first checked against exactly that
// release's finals; a client that is exactly that release gets its verdict from the difference of
// the two releases. Otherwise — or when any target differs from the installed release — each target
// is identified against its acceptable identities (final; base; for the game archive the bases of
// the direct updates) and the decision table grades the client.
//
// Guards (in this order): no install marker in the client root, the game client not running. They
// open both routes and are repeated before a result is returned; on the general route their errors
// replace any other result. Every identified file stays open until the result is formed, is then
// re-checked unchanged, and is closed when the result is built — except a game archive that is the
// base of a direct update, which the result carries.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "launcher-core/assessment/assessment_error.hpp"
#include "launcher-core/assessment/client_assessment.hpp"
#include "launcher-core/content_v2/manifest.hpp"
#include "launcher-core/install/progress.hpp"
#include "launcher-core/install/verified_target_file.hpp"

namespace qelvo::assessment {

// Where the comparison reads and writes.
struct ClientLocation {
  std::string client_root;         // as the executable check gave it
  std::string repair_source_base;  // the launcher's data folder (holds ".qelvo-v2-repair")
  std::string receipt_path;        // game-pak-verification-v1.json in the data folder
};

Result<ClientAssessment, ClientAssessmentError> compare_client_targets(
    const content_v2::VerifiedRelease& required,
    const std::optional<content_v2::VerifiedRelease>& installed, const ClientLocation& location,
    std::string_view catalog_text, const install::ProgressSink& progress);

// Re-opens every held file in TargetId order (reopen_unchanged_file); the first failure.
Status<install::ClientUpdateError> recheck_held_targets(const install::VerifiedTargets& held);

}  // namespace qelvo::assessment
