#include "launcher-core/assessment/jobs.hpp"

#include "launcher-core/assessment/compare.hpp"
#include "launcher-core/assessment/installed_release.hpp"
#include "launcher-core/files/safe_paths.hpp"
#include "launcher-core/launch/client_executable.hpp"
#include "launcher-core/launch/launch_error.hpp"
#include "platform/base/job.hpp"
#include "platform/os/fault_injection.hpp"

namespace qelvo::assessment {
namespace {

Result<ClientAssessment, ClientAssessmentError> run_comparison(
    const AssessmentEnvironment& environment, const content_v2::VerifiedRelease& required,
    const std::string& client_root, VerificationProgressContext& progress) {
  const auto installed =
      load_installed_release(required, environment.trust_key, environment.pin_path,
                             environment.receipt_path, environment.catalog_text);
  const ClientLocation location{client_root, environment.data_dir, environment.receipt_path};
  return compare_client_targets(required, installed, location, environment.catalog_text,
                                progress.sink());
}

}  // namespace

AssessmentEnvironment assessment_environment(content_v2::ContentTrustKey trust_key,
                                             std::string catalog_text, std::string data_dir) {
  AssessmentEnvironment e{std::move(trust_key), std::move(catalog_text), std::move(data_dir), {},
                          {}};
  e.pin_path = files::join_path(e.data_dir, kPinFileName);
  e.receipt_path = files::join_path(e.data_dir, kReceiptFileName);
  return e;
}

Result<AssessmentVerdict, std::string> assessment_job(const AssessmentEnvironment& environment,
                                                      const content_v2::VerifiedRelease& required,
                                                      const std::string& client_root,
                                                      const VerificationProgressSink& events,
                                                      locks::LockFileGuard launch_lock) {
  VerificationProgressContext progress(events);
  // The comparison's held files close when the lambda returns, before launch.lock is released.
  auto result = [&]() -> Result<AssessmentVerdict, std::string> {
    auto compared = run_comparison(environment, required, client_root, progress);
    if (!compared) return err(compared.error().text());
    return compared->verdict;
  }();
  launch_lock.release();
  return result;
}

Result<ManagedAssessment, ClientAssessmentError> managed_assessment_job(
    const AssessmentEnvironment& environment, const content_v2::VerifiedRelease& required,
    const std::string& client_root, const VerificationProgressSink& events,
    const VerificationStepForward& forward, locks::LockFileGuard launch_lock) {
  VerificationProgressContext progress(events, forward);
  auto compared = run_comparison(environment, required, client_root, progress);
  if (!compared) {
    launch_lock.release();
    return err(std::move(compared).error());
  }
  return ManagedAssessment{std::move(*compared), std::move(launch_lock)};
}

Result<AssessmentVerdict, std::string> assess_client(const AssessmentEnvironment& environment,
                                                     const std::string& client_root,
                                                     const content_v2::VerifiedRelease& required,
                                                     const VerificationProgressSink& events) {
  std::string checked_root;
  {
    auto executable = launch::verify_client_executable(client_root, environment.catalog_text);
    if (!executable) return err(executable.error().text());
    checked_root = executable->client_folder;
  }  // the executable is closed here
  auto lock = locks::take_launch_lock(environment.data_dir);
  if (!lock) return err(launch::LaunchError::from_lock_error(lock.error()).text());
  // The job owns launch.lock: what escapes it releases the lock with the job.
  auto job = run_job([&, launch_lock = std::move(*lock)]() mutable {
    platform::job_fault_point("assessment");
    return assessment_job(environment, required, checked_root, events, std::move(launch_lock));
  });
  if (!job) return err(std::move(job).error().description);
  return std::move(job).value();
}

}  // namespace qelvo::assessment
