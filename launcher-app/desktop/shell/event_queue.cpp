#include "desktop/shell/event_queue.hpp"

#include "platform/base/json.hpp"

namespace qelvo::shell {
namespace {

// The name, and the payload's targetId when it has one: progress of different targets is kept
// apart because the page shows some targets and ignores others.
std::string coalescing_key(const std::string& name, const std::string& payload_json) {
  std::string key = name;
  key += '\n';
  auto parsed = json::parse(payload_json);
  if (parsed.ok() && parsed->is_object()) {
    if (const json::Value* target = parsed->find("targetId"); target && target->is_string())
      key += target->text();
  }
  return key;
}

}  // namespace

bool is_progress_event(const std::string& name) {
  static const std::string suffix = "-progress";
  return name.size() > suffix.size() &&
         name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

void EventQueue::push(std::string name, std::string payload_json) {
  if (!is_progress_event(name)) {
    events_.push_back({std::move(name), std::move(payload_json)});
    keys_.emplace_back();
    return;
  }
  std::string key = coalescing_key(name, payload_json);
  for (std::size_t i = events_.size(); i-- > 0;) {
    if (keys_[i].empty()) break;  // an event of another kind: keep the order across it
    if (keys_[i] == key) {
      events_.erase(events_.begin() + static_cast<std::ptrdiff_t>(i));
      keys_.erase(keys_.begin() + static_cast<std::ptrdiff_t>(i));
      break;
    }
  }
  events_.push_back({std::move(name), std::move(payload_json)});
  keys_.push_back(std::move(key));
}

std::vector<PendingEvent> EventQueue::take() {
  std::vector<PendingEvent> out;
  out.swap(events_);
  keys_.clear();
  return out;
}

}  // namespace qelvo::shell
