/*
 * Orders what goes out to the page and turns the steps of a managed update into one percentage.
 * State events and command answers pass under order_mutex_, where a numbered state read earlier
 * can give way to the newest one recorded. The progress functions serialise on the lock in
 * ManagedProgress instead: stage counts become a value inside that stage's band, milestones and
 * completion lift it, and it is emitted only when it rises.
 */
#include "desktop/runtime/state/events.hpp"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <limits>
#include <utility>

#include "launcher-core/assessment/progress.hpp"
#include "platform/base/json.hpp"

namespace qelvo::runtime {
namespace {

std::string progress_payload(std::uint64_t completed, std::string_view target_id,
                             std::uint64_t total) {
  json::Value v = json::Value::object();
  v.set("completed", json::Value::number(completed));
  v.set("targetId", json::Value::string(target_id));
  v.set("total", json::Value::number(total));
  return json::write_compact(v);
}

void emit_overall(const EventEmitter& emitter, unsigned value, std::string_view target_id) {
  emitter.emit("managed-operation-progress", progress_payload(value, target_id, 100));
}

// The overall value inside a tracker's window of width `width`.
unsigned window_value(WindowTracker& t, std::string_view name, std::uint64_t completed,
                      std::uint64_t total, unsigned width, unsigned p) {
  // A new name, a falling count or a different total marks the next piece of work, which gets the
  // window after the previous one. With start 0, cap 14 and width 2, the first takes 0 to 2 and
  // the second 2 to 4, so p = 50 in the second gives 2 + 50 * 2 / 100 = 3.
  const bool new_window = !t.name || *t.name != name ||
                          (t.last_completed && completed < *t.last_completed) ||
                          (t.last_total && total != *t.last_total);
  if (new_window) {
    t.name = std::string(name);
    t.window_start = t.next_start;
    // Once next_start reaches the cap, start and end coincide, and further work keeps returning
    // the cap.
    t.window_end = std::min(t.cap, std::min(255u, t.window_start + width));
    t.next_start = t.window_end;
  }
  t.last_completed = completed;
  t.last_total = total;
  const unsigned span = t.window_end > t.window_start ? t.window_end - t.window_start : 0;
  return t.window_start + p * span / 100;
}

bool is_small_target(std::string_view name) {
  return name == "client-compact" || name == "cry-render-d3d10" || name == "cry-system";
}

}  // namespace

void EventEmitter::set_sink(EventSink sink) {
  auto shared = std::make_shared<const EventSink>(std::move(sink));
  std::lock_guard lock(mutex_);
  sink_ = std::move(shared);
}

void EventEmitter::emit(const std::string& name, const std::string& payload_json) const {
  std::shared_ptr<const EventSink> sink;
  {
    // Only the pointer is copied under mutex_. The sink runs after the release, and the copy keeps
    // it alive if set_sink replaces it meanwhile.
    std::lock_guard lock(mutex_);
    sink = sink_;
  }
  if (!sink || !*sink) return;
  try {
    (*sink)(name, payload_json);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "event %s dropped: %s\n", name.c_str(), e.what());
  } catch (...) {
    std::fprintf(stderr, "event %s dropped: an exception of unknown type\n", name.c_str());
  }
}

void EventEmitter::emit_state(const LauncherStateSnapshot& snapshot) const {
  std::string payload = snapshot_to_json(snapshot);
  std::lock_guard order(order_mutex_);
  // A snapshot with sequence 0 goes out as it is, neither compared nor recorded.
  if (snapshot.sequence != 0) {
    // With 7 emitted and 9 answered, a snapshot at 7 is dropped, while one at 8 goes out carrying
    // state 9. That records 9 as emitted, so a later snapshot at 9 is dropped too.
    if (snapshot.sequence <= last_state_sequence_) return;
    settle_emitted_state_locked(snapshot.sequence, payload);
  }
  emit(kStateChangedEvent, payload);
}

void EventEmitter::emit_with_state(const std::string& name, std::uint64_t state_sequence,
                                   std::string state_json, const StatePayload& payload) const {
  // Unlike emit_state, this emits even when the state is old: only the state inside is replaced,
  // before payload builds the text around it.
  std::lock_guard order(order_mutex_);
  if (state_sequence != 0) settle_emitted_state_locked(state_sequence, state_json);
  emit(name, payload(state_json));
}

const std::string* EventEmitter::newer_state_locked(std::uint64_t sequence) const {
  // The answered state wins only when it is also ahead of the emitted one. The result points at a
  // member, so it must be copied before order_mutex_ is released or the payloads change.
  if (answered_state_sequence_ > sequence && answered_state_sequence_ > last_state_sequence_) {
    return &answered_state_payload_;
  }
  if (last_state_sequence_ > sequence) return &last_state_payload_;
  return nullptr;
}

void EventEmitter::settle_emitted_state_locked(std::uint64_t sequence, std::string& payload) const {
  if (const std::string* newer = newer_state_locked(sequence)) {
    payload = *newer;
    // The payload chosen is the one with the larger sequence, so the number recorded below matches
    // its text.
    sequence = std::max(answered_state_sequence_, last_state_sequence_);
  }
  last_state_sequence_ = sequence;
  last_state_payload_ = payload;
}

void EventEmitter::emit_launcher_update(const std::string& payload_json) const {
  std::lock_guard order(order_mutex_);
  ++launcher_update_count_;
  last_launcher_update_payload_ = payload_json;
  emit(kLauncherUpdateChangedEvent, payload_json);
}

std::uint64_t EventEmitter::launcher_update_count() const {
  std::lock_guard order(order_mutex_);
  return launcher_update_count_;
}

// The update count is consulted only when no newer launcher state was found. An answer noted at
// count 3 is replaced once the count is 4. An empty note leaves the payload alone.
void EventEmitter::take_newest_locked(const AnswerNote& note, std::string& payload) const {
  const std::string* newer =
      note.state_sequence != 0 ? newer_state_locked(note.state_sequence) : nullptr;
  if (newer) {
    payload = *newer;
  } else if (note.launcher_update_count && launcher_update_count_ > *note.launcher_update_count) {
    payload = last_launcher_update_payload_;
  }
}

void EventEmitter::deliver_answer(const AnswerNote& note, std::string body,
                                  const PageStateRead& page_state,
                                  const AnswerDelivery& deliver) const {
  PageStateRead settled = page_state;
  std::lock_guard order(order_mutex_);
  // Both payloads are brought up to date before either is noted. A replaced launcher state still
  // has its old sequence in the note, but that is now behind a recorded one, so
  // note_answered_state_locked ignores it and newer text is not filed under an older number.
  take_newest_locked(note, body);
  take_newest_locked(page_state.note, settled.payload_json);
  note_answered_state_locked(note.state_sequence, body);
  note_answered_state_locked(page_state.note.state_sequence, settled.payload_json);
  if (note.settings_sequence != 0) settle_settings_locked(note.settings_sequence, body);
  if (settled.settings_json && settled.settings_sequence != 0) {
    settle_settings_locked(settled.settings_sequence, *settled.settings_json);
  }
  deliver(std::move(body), std::move(settled));
}

void EventEmitter::settle_settings_locked(std::uint64_t sequence, std::string& payload) const {
  if (settings_sequence_ > sequence) {
    payload = settings_payload_;
    return;
  }
  settings_sequence_ = sequence;
  settings_payload_ = payload;
}

void EventEmitter::note_answered_state_locked(std::uint64_t sequence,
                                              const std::string& payload) const {
  // Sequence 0 returns here as well, so an answer without a snapshot is not stored as a state.
  if (sequence <= last_state_sequence_ || sequence <= answered_state_sequence_) return;
  answered_state_sequence_ = sequence;
  answered_state_payload_ = payload;
}

void emit_state_changed(const EventEmitter& emitter, const LauncherStateSnapshot& snapshot) {
  emitter.emit_state(snapshot);
}

std::optional<unsigned> ManagedProgress::last_overall() const {
  std::lock_guard lock(mutex_);
  return last_overall_;
}

void emit_verification_progress(ProgressReporter& reporter, std::string_view operation,
                                std::string_view target_id, std::uint64_t completed,
                                std::uint64_t total) {
  const unsigned p = assessment::progress_percentage(completed, total);
  // A new target_id alone sends no event; the operation or the percentage has to change.
  if (!reporter.last_name || *reporter.last_name != operation || reporter.last_percentage != p) {
    reporter.last_name = std::string(operation);
    reporter.last_percentage = p;
    if (reporter.emitter) {
      json::Value v = json::Value::object();
      v.set("completed", json::Value::number(completed));
      v.set("targetId", json::Value::string(target_id));
      v.set("total", json::Value::number(total));
      reporter.emitter->emit("verification-progress", json::write_compact(v));
    }
  }
  // Forwarding does not depend on the percentage having moved, because window_value compares the
  // raw counts of successive calls to notice new work.
  if (reporter.stage && reporter.managed && reporter.emitter) {
    std::uint64_t fwd_completed = completed;
    std::uint64_t fwd_total = total;
    // Steps 0 to 3 of a four-step install are forwarded as 0 of 1, so they count as no progress
    // within the operation; 4 of 4 passes unchanged.
    if (operation.starts_with("install-") && total == 4 && completed < 4) {
      fwd_completed = 0;
      fwd_total = 1;
    }
    emit_managed_operation_progress(*reporter.emitter, *reporter.managed, *reporter.stage,
                                    operation, target_id, fwd_completed, fwd_total);
  }
}

// For p from 0 to 100 the bands are 0 to 14 before, 14 to 16 download, 16 to 94 apply and 94 to 99
// after. The milestones in emit_client_files_milestone are the ends of these bands, so the two
// must change together.
void emit_managed_operation_progress(const EventEmitter& emitter, ManagedProgress& progress,
                                     ManagedStage stage, std::string_view operation,
                                     std::string_view target_id, std::uint64_t completed,
                                     std::uint64_t total) {
  unsigned v = 0;
  {
    std::lock_guard lock(progress.mutex_);
    const unsigned p = assessment::progress_percentage(completed, total);
    switch (stage) {
      case ManagedStage::VerifyBefore:
        v = window_value(progress.before_, operation, completed, total,
                         is_small_target(operation) ? 1 : 2, p);
        break;
      case ManagedStage::Download:
        // Integer division makes coarse steps: p = 49 gives 14, 50 gives 15 and 100 gives 16.
        v = 14 + p / 50;
        break;
      case ManagedStage::Apply:
        if (operation == "install-client-compact") {
          // Stays at 88 until p reaches 100, then gives 89, where the next named operation begins.
          v = 88 + p / 100;
        } else if (operation == "install-cry-render-d3d10") {
          v = 89 + p / 100;
        } else if (operation == "install-cry-system") {
          v = 90 + p / 100;
        } else if (operation == "install-game-pak") {
          // p = 33 gives 91, 34 gives 92, 67 gives 93 and 100 gives 94.
          v = 91 + p * 3 / 100;
        } else {
          v = window_value(progress.apply_, operation, completed, total,
                           is_small_target(operation) ? 1 : 5, p);
        }
        break;
      case ManagedStage::VerifyAfter:
        if (operation == "client-compact") {
          v = 94 + p / 100;
        } else if (operation == "cry-render-d3d10") {
          v = 95 + p / 100;
        } else if (operation == "cry-system") {
          v = 96 + p / 100;
        } else if (operation == "game-pak") {
          v = 97 + p / 50;
        } else {
          v = 94 + p / 20;
        }
        break;
    }
    // 100 is left to emit_managed_operation_complete.
    v = std::min(v, 99u);
    if (progress.last_overall_) {
      // A lower value is raised to the last one and then dropped as a repeat, so a late report
      // after 100 emits nothing.
      v = std::max(v, *progress.last_overall_);
      if (v == *progress.last_overall_) return;
    }
    progress.last_overall_ = v;
    // Emitted under the progress lock, so values reach the page in the order they were made.
    emit_overall(emitter, v, target_id);
  }
}

void emit_client_files_milestone(const EventEmitter& emitter, ManagedProgress& progress,
                                 ManagedStage stage) {
  unsigned value = 0;
  switch (stage) {
    case ManagedStage::VerifyBefore:
      value = 14;
      break;
    case ManagedStage::Download:
      value = 16;
      break;
    case ManagedStage::Apply:
      value = 94;
      break;
    case ManagedStage::VerifyAfter:
      value = 99;
      break;
  }
  {
    std::lock_guard lock(progress.mutex_);
    // When progress is already past the milestone, value becomes the last one and the next test
    // returns without an event.
    if (progress.last_overall_ && *progress.last_overall_ >= value) {
      value = *progress.last_overall_;
    }
    if (progress.last_overall_ == value) return;
    progress.last_overall_ = value;
    emit_overall(emitter, value, "client-files");
  }
}

void emit_managed_operation_complete(const EventEmitter& emitter, ManagedProgress& progress) {
  unsigned value = 100;
  {
    std::lock_guard lock(progress.mutex_);
    if (progress.last_overall_ && *progress.last_overall_ > 100) value = *progress.last_overall_;
    // A second call finds 100 already recorded and sends nothing.
    if (progress.last_overall_ == value) return;
    progress.last_overall_ = value;
    emit_overall(emitter, value, "complete");
  }
}

void emit_download_progress(const DownloadTracker& tracker, std::uint64_t bytes) {
  // The room above base is checked first, because an unsigned sum past the maximum would wrap to a
  // small number. The clamp to total follows: base 900, 200 bytes and total 1000 give 1000.
  const std::uint64_t sum = bytes > std::numeric_limits<std::uint64_t>::max() - tracker.base
                                ? std::numeric_limits<std::uint64_t>::max()
                                : tracker.base + bytes;
  const std::uint64_t downloaded = std::min(sum, tracker.total);
  if (!tracker.emitter) return;
  json::Value v = json::Value::object();
  v.set("downloaded", json::Value::number(downloaded));
  v.set("total", json::Value::number(tracker.total));
  tracker.emitter->emit("download-progress", json::write_compact(v));
  if (tracker.managed) {
    emit_managed_operation_progress(*tracker.emitter, *tracker.managed, ManagedStage::Download,
                                    "download", tracker.target_id, downloaded, tracker.total);
  }
}

}  // namespace qelvo::runtime
