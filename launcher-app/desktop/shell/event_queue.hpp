// What waits to reach the page, in the order it was produced: events, and the answers of commands.
// An answer is a barrier: it reaches the page only after every event queued before it, and no
// event queued after it moves in front of it.
// A burst of progress events is coalesced: a progress event replaces a waiting one of the same name
// and target, as long as nothing but progress events was queued after it, and moves to the end, so
// the page gets the latest value of each progress without being flooded, and never sees an event
// before one emitted earlier.
#pragma once

#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qelvo::shell {

struct PendingEvent {
  std::string name;
  std::string payload_json;
};

// One command's answer, owed to the page numbered `page` (EventPump::page). When its turn comes,
// exactly one of `deliver` and `release` runs, once, on the main thread.
struct PendingAnswer {
  unsigned page = 0;
  // Hands the answer to the page that asked.
  std::function<void()> deliver;
  // Frees what the answer holds without touching any page: the page that asked has ended, or the
  // window is gone.
  std::function<void()> release;
  // What the page shown now takes in place of the answer when the page that asked has ended: the
  // launcher's state as it stood when the answer was queued, so a page that never got the answer
  // still shows what the command left behind, succeeded or failed.
  std::optional<PendingEvent> in_place;
};

class EventQueue {
 public:
  void push(std::string name, std::string payload_json);
  // An answer without `deliver` is not queued.
  void push_answer(PendingAnswer answer);
  // Puts an event in front of everything waiting: for what takes the place of the answer that
  // has just left the front.
  void push_front(PendingEvent event);
  // Drops every waiting event and keeps the answers, in their order: for a page that has ended,
  // whose events no later page needs (a new page reads the state itself, and each answer still
  // waiting carries the state at its place).
  void drop_events();
  // The events at the front, oldest first, up to the first answer (or everything when no answer
  // waits); they leave the queue.
  std::vector<PendingEvent> take_events();
  // The answer at the front, when the front is an answer; it leaves the queue.
  std::optional<PendingAnswer> take_answer();
  // True when an event named `name` waits.
  bool holds_event(std::string_view name) const;
  bool empty() const { return items_.empty(); }
  std::size_t size() const { return items_.size(); }

 private:
  struct Item {
    PendingEvent event;
    std::optional<PendingAnswer> answer;  // set for an answer
    std::string key;  // coalescing key of a progress event; empty for everything else
  };
  std::deque<Item> items_;
};

// Names ending in "-progress" carry a counter whose latest value is all that matters.
bool is_progress_event(const std::string& name);

}  // namespace qelvo::shell
