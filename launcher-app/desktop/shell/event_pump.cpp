#include "desktop/shell/event_pump.hpp"

#include <webkit2/webkit2.h>

#include "desktop/shell/app_origin.hpp"

namespace qelvo::shell {

namespace {

// What an evaluation's callback needs: the pump, and the page the script was sent to.
struct Evaluation {
  std::shared_ptr<EventPump> pump;
  unsigned page;
};

}  // namespace

void EventPump::attach(WebKitWebView* view) {
  std::lock_guard lock(mutex_);
  view_ = view;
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

void EventPump::push_in_place(std::string name, std::string payload_json) {
  std::lock_guard lock(mutex_);
  queue_.push_front({std::move(name), std::move(payload_json)});
  schedule_locked();
}

void EventPump::page_ended() {
  std::lock_guard lock(mutex_);
  page_.fetch_add(1);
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
  std::vector<PendingEvent> batch;
  for (;;) {
    std::optional<PendingAnswer> answer;
    {
      std::lock_guard lock(mutex_);
      scheduled_ = false;
      if (in_flight_) return;  // batch_done schedules the rest
      answer = queue_.take_answer();
      if (!answer) {
        batch = queue_.take_events();
        if (batch.empty()) return;
        if (gate_->open.load() && view_ != nullptr) {
          in_flight_ = true;
          break;
        }
        continue;  // the window is gone: the events are dropped, the answers still run
      }
    }
    (*answer)();
    // The page takes the answer in a promise reaction, which runs at the page's next microtask
    // checkpoint, not when the answer arrives: a later event script would run its listeners first.
    // An empty script after the answer is that checkpoint; what follows waits for it.
    {
      std::lock_guard lock(mutex_);
      if (!gate_->open.load() || view_ == nullptr) continue;
      in_flight_ = true;
    }
    evaluate("0");
    return;
  }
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
  evaluate(script);
}

void EventPump::evaluate(const std::string& script) {
  webkit_web_view_evaluate_javascript(
      view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
      reinterpret_cast<GAsyncReadyCallback>(&EventPump::on_evaluated),
      new Evaluation{shared_from_this(), page_.load()});
}

void EventPump::on_evaluated(void* source, void* result, void* data) {
  auto* evaluation = static_cast<Evaluation*>(data);
  // The outcome does not matter: an event the page cannot take is dropped.
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(
      static_cast<WebKitWebView*>(source), static_cast<GAsyncResult*>(result), nullptr);
  if (value != nullptr) g_object_unref(value);
  evaluation->pump->batch_done(evaluation->page);
  delete evaluation;
}

void EventPump::batch_done(unsigned page) {
  std::lock_guard lock(mutex_);
  if (page != page_.load()) return;  // sent to a page that has ended: page_ended let it go
  in_flight_ = false;
  if (queue_.empty()) return;
  schedule_locked();
}

}  // namespace qelvo::shell
