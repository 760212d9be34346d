// Events pushed to the page, and the mapping that turns the sub-steps of one managed update into
// one steadily rising overall percentage.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/runtime/state/snapshot.hpp"

namespace qelvo::runtime {

// The events that carry a state: the launcher's state snapshot, the launcher-update state.
inline constexpr char kStateChangedEvent[] = "state-changed";
inline constexpr char kLauncherUpdateChangedEvent[] = "launcher-update-changed";

// Where events go: the event name and its payload as compact JSON text.
using EventSink = std::function<void(const std::string& name, const std::string& payload_json)>;

// The runtime's handle for emitting. A missing sink drops the event; a sink that throws is logged
// on standard error and the event dropped: emitting never interrupts the operation that emits.
class EventEmitter {
 public:
  void set_sink(EventSink sink);
  void emit(const std::string& name, const std::string& payload_json) const;
  // "state-changed" for a numbered snapshot: under the ordering lock, a snapshot older than one
  // already emitted is dropped, and one older than a state that went out with an answer carries
  // that newer state instead, so the page never sees an older state after a newer one. The sink
  // runs under that lock and must not emit from inside.
  void emit_state(const LauncherStateSnapshot& snapshot) const;
  // An event other than "state-changed" whose payload carries a launcher state (as "game-exited"
  // does): the state obeys the rule of emit_state. Under the ordering lock, `state_json` (the
  // snapshot read at `state_sequence`) gives way to the newest state emitted or answered when
  // that one is newer, and the state that goes out counts as emitted. `payload` builds the
  // event's payload from the state's JSON text; it runs under that lock and must not emit.
  using StatePayload = std::function<std::string(const std::string& state_json)>;
  void emit_with_state(const std::string& name, std::uint64_t state_sequence,
                       std::string state_json, const StatePayload& payload) const;
  // "launcher-update-changed", counted under the ordering lock.
  void emit_launcher_update(const std::string& payload_json) const;
  // How many "launcher-update-changed" events went out so far.
  std::uint64_t launcher_update_count() const;

  // What a command's answer carried, noted when its state was read (answer_snapshot in
  // snapshot.hpp, answer_launcher_update in flows/launcher_update_runtime.hpp).
  struct AnswerNote {
    std::uint64_t state_sequence = 0;                     // 0: no snapshot
    std::optional<std::uint64_t> launcher_update_count;  // none: no launcher-update state
    std::uint64_t settings_sequence = 0;                  // 0: no settings view
  };
  // The launcher's state read after a command, for a page that takes it in place of the
  // command's answer: the event's name ("state-changed" or "launcher-update-changed"), its
  // payload, and what it was read at.
  struct PageStateRead {
    std::string event;
    std::string payload_json;
    AnswerNote note;
    // The settings record, read with the launcher's state after a command that changes the
    // settings; it goes with whichever state deliver_answer hands on (commands/page_state.hpp).
    std::optional<std::string> settings_json;
    std::uint64_t settings_sequence = 0;  // the view's number (settings_view.hpp)
  };
  // Hands a command's answer (its result, or its error text with an empty note) and the page
  // state read after the command to `deliver` under the ordering lock, so no event slips between
  // the check below and the answer's place on the page's path. When another task emitted a newer
  // state (or launcher-update state), or another answer carried a newer launcher state, after the
  // answer's or the page state's was read, that one carries the newest instead: the page, which
  // renders whatever arrives last, never goes back to an older state. A launcher state that goes
  // out here newer than every one emitted is noted, so a snapshot made before it and emitted after
  // it carries it (emit_state). Settings obey the same rule: a settings view (a settings command's
  // answer, or the settings of its page state) read before one that already went to the page,
  // with an answer or in a page state, carries that newer one. The page state is read before
  // this call (the state mutex comes before the ordering lock). `deliver` takes the body and the
  // page state as they go out; it must not emit.
  using AnswerDelivery = std::function<void(std::string body, PageStateRead page_state)>;
  void deliver_answer(const AnswerNote& note, std::string body, const PageStateRead& page_state,
                      const AnswerDelivery& deliver) const;

 private:
  // The newest payload of the kind `note` names: `payload`, or the newest one emitted (or, for
  // the launcher state, gone out with an answer) when that is newer. order_mutex_ held.
  void take_newest_locked(const AnswerNote& note, std::string& payload) const;
  // The launcher state emitted or gone out with an answer that is newer than `sequence`, the
  // newest of them; null when there is none. order_mutex_ held.
  const std::string* newer_state_locked(std::uint64_t sequence) const;
  // Puts the newest state in place of `payload` (read at `sequence`) when one is newer, and notes
  // the state that goes out as the last emitted. order_mutex_ held.
  void settle_emitted_state_locked(std::uint64_t sequence, std::string& payload) const;
  // Notes the launcher state `payload` read at `sequence` (0: not a launcher state) as gone out
  // with an answer, when it is newer than every state emitted or noted. order_mutex_ held.
  void note_answered_state_locked(std::uint64_t sequence, const std::string& payload) const;
  // Puts the newest settings that went to the page in place of `payload` (a view numbered
  // `sequence`) when they are newer; otherwise notes `payload` as the newest. order_mutex_ held.
  void settle_settings_locked(std::uint64_t sequence, std::string& payload) const;
  // Lock order: order_mutex_ before mutex_.
  mutable std::mutex order_mutex_;
  mutable std::uint64_t last_state_sequence_ = 0;
  mutable std::string last_state_payload_;
  // The newest launcher state that went out with an answer (as its body, or as the state a later
  // page takes in its place) and is newer than every one emitted; 0 when there is none.
  mutable std::uint64_t answered_state_sequence_ = 0;
  mutable std::string answered_state_payload_;
  // The newest settings view that went out, with an answer or in a page state; 0 when none did.
  mutable std::uint64_t settings_sequence_ = 0;
  mutable std::string settings_payload_;
  mutable std::uint64_t launcher_update_count_ = 0;
  mutable std::string last_launcher_update_payload_;
  mutable std::mutex mutex_;
  std::shared_ptr<const EventSink> sink_;
};

void emit_state_changed(const EventEmitter& emitter, const LauncherStateSnapshot& snapshot);

enum class ManagedStage { VerifyBefore, Download, Apply, VerifyAfter };

// One window of the overall percentage, used by the verify-before and apply stages.
struct WindowTracker {
  explicit WindowTracker(unsigned start, unsigned cap_value) : next_start(start), cap(cap_value) {}
  std::optional<std::string> name;
  unsigned window_start = 0;
  unsigned window_end = 0;
  unsigned next_start;
  unsigned cap;
  std::optional<std::uint64_t> last_completed;
  std::optional<std::uint64_t> last_total;
};

// The per-update record behind "managed-operation-progress"; shared by the update's tasks.
class ManagedProgress {
 public:
  ManagedProgress() = default;
  std::optional<unsigned> last_overall() const;

 private:
  friend void emit_managed_operation_progress(const EventEmitter&, ManagedProgress&, ManagedStage,
                                              std::string_view, std::string_view, std::uint64_t,
                                              std::uint64_t);
  friend void emit_client_files_milestone(const EventEmitter&, ManagedProgress&, ManagedStage);
  friend void emit_managed_operation_complete(const EventEmitter&, ManagedProgress&);
  // Held while a value is emitted, so values reach the page in the order they were made.
  // Lock order: this mutex before the emitter's.
  mutable std::mutex mutex_;
  WindowTracker before_{0, 14};
  WindowTracker apply_{16, 88};
  std::optional<unsigned> last_overall_;
};

// Handed by a flow to the code that hashes or prepares files.
struct ProgressReporter {
  const EventEmitter* emitter = nullptr;
  std::optional<ManagedStage> stage;
  std::shared_ptr<ManagedProgress> managed;  // present when `stage` is
  std::optional<std::string> last_name;
  unsigned last_percentage = 0;
};

void emit_verification_progress(ProgressReporter& reporter, std::string_view operation,
                                std::string_view target_id, std::uint64_t completed,
                                std::uint64_t total);
void emit_managed_operation_progress(const EventEmitter& emitter, ManagedProgress& progress,
                                     ManagedStage stage, std::string_view operation,
                                     std::string_view target_id, std::uint64_t completed,
                                     std::uint64_t total);
void emit_client_files_milestone(const EventEmitter& emitter, ManagedProgress& progress,
                                 ManagedStage stage);
void emit_managed_operation_complete(const EventEmitter& emitter, ManagedProgress& progress);

// Byte progress of one download of a managed update.
struct DownloadTracker {
  const EventEmitter* emitter = nullptr;
  std::shared_ptr<ManagedProgress> managed;
  std::uint64_t base = 0;
  std::uint64_t total = 0;
  std::string target_id;
};
void emit_download_progress(const DownloadTracker& tracker, std::uint64_t bytes);

}  // namespace qelvo::runtime
