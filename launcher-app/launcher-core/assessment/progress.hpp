// Progress of the hashing steps as "verification-progress" events: one context per assessment,
// scan, recovery or preparation pass, which sends an event only when the operation id changes or the
// whole percentage of (completed, total) moves, so a file of any size produces at most about one
// hundred events per operation.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "launcher-core/files/file_records.hpp"
#include "launcher-core/install/progress.hpp"

namespace qelvo::assessment {

using files::TargetId;

// Which operation ids a verification reports: the plain target id (assessment and scan) or
// "install-" + target id (recovery and preparation). The event's targetId is always the plain id.
enum class VerificationMode : std::uint8_t { Plain, Install };

// "client-compact" ... or "install-client-compact" ...
std::string_view target_operation_id(TargetId target, VerificationMode mode);

// The payload of one "verification-progress" event.
struct VerificationProgressEvent {
  std::string_view target_id;  // a target id or "repair-source"
  std::uint64_t completed = 0;
  std::uint64_t total = 0;
};
// {"completed":N,"targetId":"...","total":N}
std::string verification_progress_json(const VerificationProgressEvent& event);

// Receives the events that are due (already thinned out).
using VerificationProgressSink = std::function<void(const VerificationProgressEvent&)>;
// Receives every reported step unthinned (operation id, targetId, completed, total); the managed
// update forwards these to its overall progress.
using VerificationStepForward = std::function<void(std::string_view operation,
                                                   std::string_view target_id,
                                                   std::uint64_t completed, std::uint64_t total)>;

// floor(min(completed, total) * 100 / total); 0 when total is 0. Exact for any 64-bit values.
unsigned progress_percentage(std::uint64_t completed, std::uint64_t total);

// The memory of one pass: the last operation id and percentage sent (none at first). Used by one
// thread at a time; a sink that throws is dropped silently.
class VerificationProgressContext {
 public:
  VerificationProgressContext() = default;
  explicit VerificationProgressContext(VerificationProgressSink sink,
                                       VerificationStepForward forward = {})
      : sink_(std::move(sink)), forward_(std::move(forward)) {}

  // Sends the event when the operation id differs from the last one sent or the percentage does;
  // then remembers both. With a forward, every step is also handed to it.
  void emit(std::string_view operation, std::string_view target_id, std::uint64_t completed,
            std::uint64_t total);

  // A step sink for the verification and install steps that reports into this context; the
  // context must outlive every copy of it.
  install::ProgressSink sink();

 private:
  VerificationProgressSink sink_;
  VerificationStepForward forward_;
  std::optional<std::string> last_operation_;
  unsigned last_percentage_ = 0;
};

inline void emit_verification_progress(VerificationProgressContext& context,
                                       std::string_view operation, std::string_view target_id,
                                       std::uint64_t completed, std::uint64_t total) {
  context.emit(operation, target_id, completed, total);
}

}  // namespace qelvo::assessment
