#include "desktop/shell/event_pump.hpp"

#include <optional>
#include <string>
#include <utility>

#include "desktop/shell/app_origin.hpp"
#include "desktop/shell/hook_points.hpp"

namespace qelvo::shell {

void EventPump::attach(std::shared_ptr<PageView> view) {
  std::lock_guard lock(mutex_);
  view_ = std::move(view);
  awaiting_view_ = false;
  if (!queue_.empty()) schedule_locked();
}

void EventPump::push(std::string name, std::string payload_json) {
  std::lock_guard lock(mutex_);
  queue_.push(std::move(name), std::move(payload_json));
  schedule_locked();
}

void EventPump::push_answer(PendingAnswer answer) {
  std::lock_guard lock(mutex_);
  queue_.push_answer(std::move(answer));
  schedule_locked();
}

void EventPump::page_ended() {
  std::lock_guard lock(mutex_);
  page_.fetch_add(1);
  view_.reset();
  awaiting_view_ = true;
  queue_.drop_events();
  in_flight_ = false;
  if (!queue_.empty()) schedule_locked();
}

void EventPump::schedule_locked() {
  if (scheduled_ || in_flight_) return;
  scheduled_ = true;
  post_to_main([self = shared_from_this()] { self->flush(); });
}

void EventPump::flush() {
  for (std::optional<std::string> hold;;) {  // test builds: a hold the sending waits at first
    if (hold) hook_points::wait_to_send(*std::exchange(hold, std::nullopt));
    std::optional<PendingAnswer> answer;
    std::vector<PendingEvent> batch;
    std::shared_ptr<PageView> view;
    unsigned page = 0;
    {
      std::lock_guard lock(mutex_);
      scheduled_ = false;
      if (in_flight_) return;  // batch_done schedules the rest
      const bool window_open = gate_->open.load();
      if (window_open) view = view_;
      page = page_.load();
      answer = queue_.take_answer();
      if (answer) {
        if (view && answer->page == page) {
          in_flight_ = true;  // the checkpoint after the answer follows
        } else {
          // Its page has ended, or the window is gone.
          if (answer->in_place) queue_.push_front(std::move(*answer->in_place));
          view.reset();
        }
      } else {
        if (!view && awaiting_view_ && window_open) return;  // attach sends what waits
        if (view && (hold = hook_points::sending_hold(queue_))) continue;
        batch = queue_.take_events();
        if (batch.empty()) return;
        if (!view) continue;  // no page is shown: the events are dropped, the answers released
        in_flight_ = true;
      }
    }
    if (answer && !view) {
      if (answer->release) answer->release();
      continue;
    }
    if (answer) {
      answer->deliver();
      // The page takes the answer in a promise reaction, which runs at the page's next microtask
      // checkpoint, not when the answer arrives: a later event script would run its listeners
      // first. An empty script after the answer is that checkpoint; what follows waits for it.
      send(*view, page, "0");
      return;
    }
    send(*view, page, delivery_script(batch));
    return;
  }
}

void EventPump::send(PageView& view, unsigned page, const std::string& script) {
  view.evaluate(script, [self = shared_from_this(), page] { self->batch_done(page); });
}

void EventPump::batch_done(unsigned page) {
  std::lock_guard lock(mutex_);
  if (page != page_.load()) return;  // sent to a page that has ended: page_ended let it go
  in_flight_ = false;
  if (queue_.empty()) return;
  schedule_locked();
}

std::string delivery_script(const std::vector<PendingEvent>& batch) {
  std::string script = "window.__QELVO_DELIVER__ ? window.__QELVO_DELIVER__([";
  for (std::size_t i = 0; i < batch.size(); ++i) {
    if (i) script += ',';
    script += '[';
    script += js_string_literal(batch[i].name);
    script += ',';
    script += js_string_literal(batch[i].payload_json);
    script += ']';
  }
  script += "]) : false";
  return script;
}

}  // namespace qelvo::shell
