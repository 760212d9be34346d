// The entry points the runtime calls. All of them block (hashing, the pin lock, SQLite); run them
// on a blocking worker, never on the window's thread. None of them touches runtime state: the
// caller applies the verdict.
//
// launch.lock: assess_client takes it after the client executable check (never while that check
// runs) and hands it to assessment_job, which releases it (unlock, then close) as its last step on
// every path. managed_assessment_job returns it with a successful result, so the managed update
// keeps it into preparation, and releases it on error.
#pragma once

#include <string>

#include "launcher-core/assessment/assessment_error.hpp"
#include "launcher-core/assessment/client_assessment.hpp"
#include "launcher-core/assessment/progress.hpp"
#include "launcher-core/content_v2/manifest.hpp"
#include "launcher-core/content_v2/trust_key.hpp"
#include "launcher-core/locks/lock_files.hpp"

namespace qelvo::assessment {

inline constexpr char kPinFileName[] = "content-v2-pin.json";
inline constexpr char kReceiptFileName[] = "game-pak-verification-v1.json";

// What every assessment of this launcher shares: the content trust key, the compiled catalog text
// and the data folder with the paths joined to it.
struct AssessmentEnvironment {
  content_v2::ContentTrustKey trust_key;
  std::string catalog_text;
  std::string data_dir;      // launch.lock; the repair-source base folder
  std::string pin_path;      // data_dir + "/content-v2-pin.json"
  std::string receipt_path;  // data_dir + "/game-pak-verification-v1.json"
};
AssessmentEnvironment assessment_environment(content_v2::ContentTrustKey trust_key,
                                             std::string catalog_text, std::string data_dir);

// The installed release (if the receipt and pin vouch for one), a fresh progress context over
// `events`, the comparison; the verdict, or the ClientAssessmentError's text. The held files are
// closed and launch.lock released before returning.
Result<AssessmentVerdict, std::string> assessment_job(const AssessmentEnvironment& environment,
                                                      const content_v2::VerifiedRelease& required,
                                                      const std::string& client_root,
                                                      const VerificationProgressSink& events,
                                                      locks::LockFileGuard launch_lock);

// The managed update's assessment: the whole ClientAssessment with the still-held launch.lock; the
// error as a value (launch.lock released). Every hashing step is also handed to `forward`.
struct ManagedAssessment {
  ClientAssessment assessment;
  locks::LockFileGuard launch_lock;
};
Result<ManagedAssessment, ClientAssessmentError> managed_assessment_job(
    const AssessmentEnvironment& environment, const content_v2::VerifiedRelease& required,
    const std::string& client_root, const VerificationProgressSink& events,
    const VerificationStepForward& forward, locks::LockFileGuard launch_lock);

// The whole assessment of the selected client: the client executable check against the catalog
// (its LaunchError text on failure), launch.lock in the data folder (its LaunchError text:
// another launch in progress, unsafe folder, the game running, file access), then assessment_job
// as a blocking job on the calling thread. Gives the verdict or one display text; a job that fails
// (something escaped it) gives the job failure's description, with launch.lock released.
Result<AssessmentVerdict, std::string> assess_client(const AssessmentEnvironment& environment,
                                                     const std::string& client_root,
                                                     const content_v2::VerifiedRelease& required,
                                                     const VerificationProgressSink& events);

}  // namespace qelvo::assessment
