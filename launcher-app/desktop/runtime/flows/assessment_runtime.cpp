#include "desktop/runtime/flows/assessment_runtime.hpp"

#include <utility>

#include "launcher-core/assessment/receipt.hpp"

namespace qelvo::runtime {

assessment::AssessmentEnvironment client_assessment_environment(const LauncherRuntime& rt) {
  return assessment::AssessmentEnvironment{rt.fixed.content_trust_key, rt.fixed.baseline_catalog,
                                           rt.fixed.data_dir, rt.fixed.content_pin_path,
                                           rt.fixed.verification_receipt_path};
}

assessment::VerificationProgressSink verification_progress_events(const EventEmitter& events) {
  return [&events](const assessment::VerificationProgressEvent& event) {
    events.emit("verification-progress", assessment::verification_progress_json(event));
  };
}

Result<assessment::AssessmentVerdict, std::string> assess_runtime_client(
    const LauncherRuntime& rt, const std::string& client_root,
    const content_v2::VerifiedRelease& release) {
  return assessment::assess_client(client_assessment_environment(rt), client_root, release,
                                   verification_progress_events(rt.events));
}

Status<assessment::VerificationReceiptError> discard_verification_receipt(
    const LauncherRuntime& rt) {
  return assessment::discard_file(rt.fixed.verification_receipt_path);
}

}  // namespace qelvo::runtime
