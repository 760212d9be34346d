// Events waiting to reach the page, in emission order. A burst of progress events is coalesced:
// a progress event replaces a waiting one of the same name and target, as long as nothing but
// progress events was emitted after it, and moves to the end, so the page gets the latest value of
// each progress without being flooded, and never sees an event before one emitted earlier.
#pragma once

#include <string>
#include <vector>

namespace qelvo::shell {

struct PendingEvent {
  std::string name;
  std::string payload_json;
};

class EventQueue {
 public:
  void push(std::string name, std::string payload_json);
  // Everything waiting, oldest first; the queue is empty afterwards.
  std::vector<PendingEvent> take();
  bool empty() const { return events_.empty(); }
  std::size_t size() const { return events_.size(); }

 private:
  std::vector<PendingEvent> events_;
  std::vector<std::string> keys_;  // coalescing key per waiting event; empty for other events
};

// Names ending in "-progress" carry a counter whose latest value is all that matters.
bool is_progress_event(const std::string& name);

}  // namespace qelvo::shell
