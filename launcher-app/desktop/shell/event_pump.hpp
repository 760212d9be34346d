// Carries events from any thread to the page: queued (and coalesced) under a lock, handed to the
// page in batches on the main thread, one batch at a time, so the page is never flooded and every
// event arrives in the order it was emitted.
#pragma once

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
  // Main thread only, before any event can be delivered.
  void attach(WebKitWebView* view) { view_ = view; }
  // Any thread.
  void push(std::string name, std::string payload_json);

 private:
  void flush();  // main thread
  void batch_done();
  static void on_evaluated(void* source, void* result, void* data);

  std::shared_ptr<WindowGate> gate_;
  WebKitWebView* view_ = nullptr;
  std::mutex mutex_;
  EventQueue queue_;
  bool scheduled_ = false;
  bool in_flight_ = false;
};

}  // namespace qelvo::shell
