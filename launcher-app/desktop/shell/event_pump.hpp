// The one path from the back end to the page: events and command answers, from any thread, are
// queued (progress coalesced) under a lock and handed to the page on the main thread in the order
// they were produced. Events go in batches, one script evaluation in flight at a time; an answer
// waits until every event queued before it has been evaluated by the page, then resolves the page's
// promise, and the events after it wait until the page has run that promise's reactions. So the
// page takes answers and events exactly in the order they were produced, and its rule "the last
// snapshot rendered wins" holds whatever the timing.
// When the page's process ends, the page shown is a new one in a new view. The dead view is
// detached at once, so nothing more is sent to it; the events waiting for the old page are
// dropped, what is produced after the end waits for the new view, and the answers owed to the old
// page are told apart by the page number they were asked from: they are released without being
// delivered, and the event each carries in its stead (the launcher's state at the answer's place,
// PendingAnswer::in_place) reaches the new page where the answer stood.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "desktop/shell/event_queue.hpp"
#include "desktop/shell/main_thread.hpp"

namespace qelvo::shell {

// Where the pump's scripts go: the view of one page. Main thread only.
class PageView {
 public:
  virtual ~PageView() = default;
  // Evaluates `script` in the page. `done` runs on the main thread once the page has evaluated it,
  // whatever the outcome; it may never run when the page's process has ended.
  virtual void evaluate(const std::string& script, std::function<void()> done) = 0;
};

class EventPump : public std::enable_shared_from_this<EventPump> {
 public:
  explicit EventPump(std::shared_ptr<WindowGate> gate) : gate_(std::move(gate)) {}
  // Main thread. `view` shows the page numbered page() from now on, and what waits for it is sent
  // to it. Null: no page is shown any more; the events are dropped from then on and the answers
  // released. Until the first view is attached, everything waits.
  void attach(std::shared_ptr<PageView> view);
  // Any thread.
  void push(std::string name, std::string payload_json);
  // Any thread. The answer is delivered once everything queued before it has reached its page.
  // When that page has ended or the window is gone, the answer is released instead, and its
  // `in_place` event goes before everything still waiting, for the page shown now.
  void push_answer(PendingAnswer answer);
  // The number of the page shown now: 0 for the first, one more for each page after a page's
  // process ended. Any thread; changes on the main thread only.
  unsigned page() const { return page_.load(); }
  // Main thread: the page's process has ended. The page number moves on and the dead page's view
  // is detached: nothing more is sent to it, and a script evaluation it still owes an answer is no
  // longer waited for (its late answer, if any, is ignored). The waiting events are dropped; what
  // is produced from now on waits for the next view (attach), while the answers owed to the
  // ended page are released.
  void page_ended();

 private:
  void schedule_locked();  // mutex_ held
  void flush();            // main thread
  // Main thread, mutex_ not held; batch_done follows.
  void send(PageView& view, unsigned page, const std::string& script);
  void batch_done(unsigned page);

  std::shared_ptr<WindowGate> gate_;
  std::mutex mutex_;
  std::shared_ptr<PageView> view_;  // the view of page page_, when one is attached
  bool awaiting_view_ = true;       // no view is attached, and one is to come
  EventQueue queue_;
  bool scheduled_ = false;
  bool in_flight_ = false;
  std::atomic<unsigned> page_{0};
};

// The script that hands a batch of events to the page's bridge.
std::string delivery_script(const std::vector<PendingEvent>& batch);

}  // namespace qelvo::shell
