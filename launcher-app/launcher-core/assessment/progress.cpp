#include "launcher-core/assessment/progress.hpp"

#include <algorithm>
#include <array>

#include "platform/base/json.hpp"

namespace qelvo::assessment {
namespace {

constexpr std::array<std::string_view, 4> kPlainIds{"client-compact", "cry-render-d3d10",
                                                    "cry-system", "game-pak"};
constexpr std::array<std::string_view, 4> kInstallIds{
    "install-client-compact", "install-cry-render-d3d10", "install-cry-system",
    "install-game-pak"};

}  // namespace

std::string_view target_operation_id(TargetId target, VerificationMode mode) {
  const auto i = static_cast<std::size_t>(target);
  return mode == VerificationMode::Plain ? kPlainIds[i] : kInstallIds[i];
}

std::string verification_progress_json(const VerificationProgressEvent& event) {
  json::Value v = json::Value::object();
  v.set("completed", json::Value::number(event.completed));
  v.set("targetId", json::Value::string(event.target_id));
  v.set("total", json::Value::number(event.total));
  return json::write_compact(v);
}

unsigned progress_percentage(std::uint64_t completed, std::uint64_t total) {
  if (total == 0) return 0;
  const unsigned __int128 done = std::min(completed, total);
  return static_cast<unsigned>(done * 100 / total);
}

void VerificationProgressContext::emit(std::string_view operation, std::string_view target_id,
                                       std::uint64_t completed, std::uint64_t total) {
  const unsigned p = progress_percentage(completed, total);
  if (!last_operation_ || *last_operation_ != operation || last_percentage_ != p) {
    last_operation_ = std::string(operation);
    last_percentage_ = p;
    if (sink_) {
      try {
        sink_(VerificationProgressEvent{target_id, completed, total});
      } catch (const std::exception&) {
        // A failed event is dropped; the verification goes on.
      }
    }
  }
  if (forward_) {
    try {
      forward_(operation, target_id, completed, total);
    } catch (const std::exception&) {
      // Forwarding is progress only; the verification goes on.
    }
  }
}

install::ProgressSink VerificationProgressContext::sink() {
  return [this](std::string_view operation, std::string_view target_id, std::uint64_t completed,
                std::uint64_t total) { emit(operation, target_id, completed, total); };
}

}  // namespace qelvo::assessment
