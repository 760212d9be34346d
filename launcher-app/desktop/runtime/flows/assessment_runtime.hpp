// The client assessment as this runtime runs it: the assessment environment made of the runtime's
// trust key, compiled catalog and data-folder paths, "verification-progress" events to the
// runtime's emitter, and the discard of the verification receipt before a full verification.
//
// Everything here blocks (hashing, launch.lock, the pin lock, SQLite): call it on the command's
// worker thread, never under the state mutex. Nothing here touches the state record; the caller
// applies the verdict (`apply_assessment`).
#pragma once

#include <string>

#include "desktop/runtime/record/runtime.hpp"
#include "launcher-core/assessment/jobs.hpp"
#include "launcher-core/assessment/progress.hpp"
#include "launcher-core/assessment/receipt.hpp"
#include "launcher-core/content_v2/manifest.hpp"
#include "platform/base/result.hpp"

namespace qelvo::runtime {

// The runtime's content trust key, compiled catalog, data folder, pin file and receipt file.
assessment::AssessmentEnvironment client_assessment_environment(const LauncherRuntime& runtime);

// Sends every due step as "verification-progress" through `events`, which must outlive the sink.
assessment::VerificationProgressSink verification_progress_events(const EventEmitter& events);

// The whole assessment of `client_root` against `release`: the executable check, launch.lock,
// the comparison with progress events. The verdict, or one display text.
Result<assessment::AssessmentVerdict, std::string> assess_runtime_client(
    const LauncherRuntime& runtime, const std::string& client_root,
    const content_v2::VerifiedRelease& release);

// Deletes the game archive verification receipt when one is there, so the next assessment hashes
// the game archive again.
Status<assessment::VerificationReceiptError> discard_verification_receipt(
    const LauncherRuntime& runtime);

}  // namespace qelvo::runtime
