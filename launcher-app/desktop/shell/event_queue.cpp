/*
 * Holds events and answers in one deque, so both kinds leave in a single order. A consumer tries
 * take_answer and take_events in turn: each yields nothing while the other kind is at the front.
 * There is no locking here, so callers on several threads must serialise access.
 */
#include "desktop/shell/event_queue.hpp"

#include <algorithm>

#include "platform/base/json.hpp"

namespace qelvo::shell {
namespace {

// The name, and the payload's targetId when it has one: progress of different targets is kept
// apart because the page shows some targets and ignores others.
std::string coalescing_key(const std::string& name, const std::string& payload_json) {
  std::string key = name;
  // Added even without a target, so a progress key is never empty; push reads an empty key as a
  // barrier. A payload that does not parse shares the key of the bare name.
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
    items_.push_back({{std::move(name), std::move(payload_json)}, {}, {}});
    return;
  }
  std::string key = coalescing_key(name, payload_json);
  // Searches from the newest item back. With a-progress 1 and b-progress 1 waiting, a new
  // a-progress 2 leaves b-progress 1, a-progress 2; with a plain event queued after a-progress 1,
  // both a-progress values stay.
  for (std::size_t i = items_.size(); i-- > 0;) {
    if (items_[i].key.empty()) break;  // another event or an answer: keep the order across it
    if (items_[i].key == key) {
      items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(i));
      break;
    }
  }
  items_.push_back({{std::move(name), std::move(payload_json)}, {}, std::move(key)});
}

void EventQueue::push_answer(PendingAnswer answer) {
  // An item whose answer is set stops take_events, so it must be one that can be delivered.
  if (!answer.deliver) return;
  items_.push_back({{}, std::move(answer), {}});
}

void EventQueue::push_front(PendingEvent event) { items_.push_front({std::move(event), {}, {}}); }

void EventQueue::drop_events() {
  std::erase_if(items_, [](const Item& item) { return !item.answer; });
}

std::vector<PendingEvent> EventQueue::take_events() {
  std::vector<PendingEvent> out;
  while (!items_.empty() && !items_.front().answer) {
    out.push_back(std::move(items_.front().event));
    items_.pop_front();
  }
  return out;
}

bool EventQueue::holds_event(std::string_view name) const {
  return std::any_of(items_.begin(), items_.end(),
                     [&](const Item& item) { return !item.answer && item.event.name == name; });
}

std::optional<PendingAnswer> EventQueue::take_answer() {
  if (items_.empty() || !items_.front().answer) return std::nullopt;
  std::optional<PendingAnswer> answer = std::move(items_.front().answer);
  items_.pop_front();
  return answer;
}

}  // namespace qelvo::shell
