// The one path from the back end to the page: events and command answers, from any thread, are
// queued (progress coalesced) under a lock and handed to the page on the main thread in the order
// they were produced. Events go in batches, one script evaluation in flight at a time; an answer
// waits until every event queued before it has been evaluated by the page, then resolves the page's
// promise, and the events after it wait until the page has run that promise's reactions. So the
// page takes answers and events exactly in the order they were produced, and its rule "the last
// snapshot rendered wins" holds whatever the timing.
// When the page's process ends, the page shown is a new one: the events waiting for the old page
// are dropped, and the answers owed to it are told apart by the page number they were asked from.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "desktop/shell/event_queue.hpp"
#include "desktop/shell/main_thread.hpp"

typedef struct _WebKitWebView WebKitWebView;

namespace qelvo::shell {

class EventPump : public std::enable_shared_from_this<EventPump> {
 public:
  explicit EventPump(std::shared_ptr<WindowGate> gate) : gate_(std::move(gate)) {}
  // Main thread only, before any event can be delivered; null when the view is gone (the events
  // are dropped from then on, the answers still run).
  void attach(WebKitWebView* view);
  // Any thread.
  void push(std::string name, std::string payload_json);
  // Any thread. `answer` runs on the main thread once everything queued before it has reached the
  // page; it runs even when the window is gone (it must release what it holds), and it runs once.
  void push_answer(PendingAnswer answer);
  // Any thread. Delivers `name` before everything still waiting: an answer that finds its page
  // gone calls this with what takes its place on the page shown now.
  void push_in_place(std::string name, std::string payload_json);
  // The number of the page shown now: 0 for the first, one more for each page after a page's
  // process ended. Any thread; changes on the main thread only.
  unsigned page() const { return page_.load(); }
  // Main thread: the page's process has ended. The page number moves on, the waiting events are
  // dropped, and a script evaluation still owed an answer by the dead page is no longer waited
  // for (its late answer, if any, is ignored).
  void page_ended();

 private:
  void schedule_locked();  // mutex_ held
  void flush();            // main thread
  void evaluate(const std::string& script);  // main thread; batch_done follows
  void batch_done(unsigned page);
  static void on_evaluated(void* source, void* result, void* data);

  std::shared_ptr<WindowGate> gate_;
  WebKitWebView* view_ = nullptr;
  std::mutex mutex_;
  EventQueue queue_;
  bool scheduled_ = false;
  bool in_flight_ = false;
  std::atomic<unsigned> page_{0};
};

}  // namespace qelvo::shell
