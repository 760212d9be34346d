#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "desktop/runtime/state/events.hpp"
#include "desktop/runtime/state/settings_view.hpp"
#include "desktop/runtime/state/snapshot.hpp"

namespace qelvo::runtime {
namespace {

constexpr char kInitial[] =
    R"({"phase":{"kind":"signedOut"},"authentication":{"kind":"signedOut"},)"
    R"("service":{"kind":"unknown"},"clientDisposition":{"kind":"noClientSelected"},)"
    R"("activity":null,"contentContract":null,"clientAction":null,"username":null,)"
    R"("contentVersion":null,"progress":null,"clientSelected":false,)"
    R"("gameRootConfigured":false,"platformReady":true,"launchNumber":0})";

TEST(SnapshotTest, InitialState) {
  EXPECT_EQ(snapshot_to_json(snapshot_of(initial_runtime_state())), kInitial);
}

TEST(SnapshotTest, MaintenanceAndProgress) {
  RuntimeState s = initial_runtime_state();
  enter_maintenance(s, "M", true);
  s.progress = DownloadProgress{0, 0};
  s.username = "a\"b\xc3\xa9";
  const std::string text = snapshot_to_json(snapshot_of(s));
  EXPECT_NE(text.find(R"("phase":{"kind":"maintenance","message":"M"})"), std::string::npos);
  EXPECT_NE(text.find(R"("service":{"kind":"unavailable","message":"M","autoRetry":true})"),
            std::string::npos);
  EXPECT_NE(text.find(R"("progress":{"downloaded":0,"total":0})"), std::string::npos);
  EXPECT_NE(text.find("\"username\":\"a\\\"b\xc3\xa9\""), std::string::npos);
}

TEST(SnapshotTest, BindingsNeverAppear) {
  RuntimeState s = initial_runtime_state();
  set_client_selection(s, true, true);
  apply_assessment(s, ReleaseFacts{3, std::string(64, 'f'), ReleasePlatform::Windows, "r3"},
                   AssessmentVerdict::Ready);
  const std::string text = snapshot_to_json(snapshot_of(s));
  EXPECT_EQ(text.find("ffff"), std::string::npos);
  EXPECT_NE(text.find(R"("clientAction":{"kind":"playManaged"})"), std::string::npos);
  EXPECT_NE(text.find(R"("contentContract":{"kind":"v2"})"), std::string::npos);
  EXPECT_NE(text.find(R"("contentVersion":"r3")"), std::string::npos);
}

TEST(SnapshotTest, SnapshotIsACopy) {
  RuntimeState s = initial_runtime_state();
  LauncherStateSnapshot snap = snapshot_of(s);
  begin_session_check(s, "x");
  EXPECT_EQ(snapshot_to_json(snap), kInitial);
}

struct Recorder {
  std::vector<std::pair<std::string, std::string>> events;
  EventEmitter emitter;
  Recorder() {
    emitter.set_sink(
        [this](const std::string& n, const std::string& p) { events.emplace_back(n, p); });
  }
  std::vector<std::string> overall() const {
    std::vector<std::string> out;
    for (const auto& [n, p] : events) {
      if (n == "managed-operation-progress") out.push_back(p);
    }
    return out;
  }
};

// Three snapshots of the launcher's state, made in this order: at start, a client selected, then
// maintenance.
struct ThreeStates {
  LauncherStateSnapshot older, read, newer;
};
ThreeStates three_states() {
  RuntimeState s = initial_runtime_state();
  ThreeStates states;
  states.older = snapshot_of(s);
  set_client_selection(s, true, true);
  states.read = snapshot_of(s);
  enter_maintenance(s, "M", true);
  states.newer = snapshot_of(s);
  return states;
}

std::string overall(unsigned v, const std::string& target) {
  return R"({"completed":)" + std::to_string(v) + R"(,"targetId":")" + target + R"(","total":100})";
}

TEST(ProgressTest, StateChangedPayload) {
  Recorder r;
  emit_state_changed(r.emitter, snapshot_of(initial_runtime_state()));
  ASSERT_EQ(r.events.size(), 1u);
  EXPECT_EQ(r.events[0].first, "state-changed");
  EXPECT_EQ(r.events[0].second, kInitial);
}

// A command's answer takes its place on the page's path with the state read after the command (the
// launcher's, or for the launcher-update commands the launcher-update state), which a page shown
// after the one that asked takes in the answer's place. Another task may emit a newer state after
// either was read and before the answer takes its place: both then carry the newest one, so the
// page never renders an older state after a newer one. Each row: what the command answered ("read":
// the state it read, noted; any other text: an error or a value without a state), whether the page
// state read is the launcher-update state, what was emitted after the reads, and what the answer
// and its page state then carry; then the launcher states emitted after the answer, and what
// their events carry: a snapshot made before the state that went out with the answer carries that
// state instead. Another command's answer may be delivered first although its state was read after
// this one's: the later-delivered answer and its page state then carry that newer state too
// ("answered": "newer", an answer with the newer state; "owed newer", a failure whose page state
// is the newer state). "older", "read" and "newer" are snapshots made in that order;
// "update-read" and "next" launcher-update states, in that order.
TEST(ProgressTest, AnAnswerAndItsPageStateCarryTheNewestState) {
  struct Row {
    const char* name;
    const char* body;
    bool launcher_update;
    std::vector<std::string> emitted;
    const char* body_out;
    const char* state_out;
    std::vector<std::string> emitted_after = {};
    std::vector<std::string> after_out = {};
    std::vector<std::string> answered = {};  // other answers delivered first
  };
  const char* settings = R"({"clientRoot":"/games"})";
  const std::vector<Row> rows = {
      {"a state answer", "read", false, {}, "read", "read"},
      {"a state answer, newer emitted", "read", false, {"newer"}, "newer", "newer"},
      {"a failure", "refused", false, {}, "refused", "read"},
      {"a failure, newer emitted", "refused", false, {"newer"}, "refused", "newer"},
      {"a value without a state, newer emitted", settings, false, {"newer"}, settings, "newer"},
      {"a value without a state, older emitted", settings, false, {"older"}, settings, "read"},
      {"a launcher-update answer, newer emitted", "read", true, {"next"}, "next", "next"},
      {"a launcher-update failure", "busy", true, {}, "busy", "update-read"},
      {"a launcher-update failure, state emitted", "busy", true, {"newer"}, "busy", "update-read"},
      {"a state answer, older emitted after", "read", false, {}, "read", "read", {"older"}, {"read"}},
      {"a failure, older emitted after", "refused", false, {}, "refused", "read", {"older"},
       {"read"}},
      {"a failure, newer emitted after", "refused", false, {}, "refused", "read", {"newer"},
       {"newer"}},
      {"a failure, older emitted before and after", "refused", false, {"older"}, "refused", "read",
       {"older"}, {}},
      {"a launcher-update failure, older emitted after", "busy", true, {}, "busy", "update-read",
       {"older"}, {"older"}},
      {"a state answer, newer answered", "read", false, {}, "newer", "newer", {"older"}, {"newer"},
       {"newer"}},
      {"a state answer, newer owed", "read", false, {}, "newer", "newer", {}, {}, {"owed newer"}},
      {"a failure, newer answered", "refused", false, {}, "refused", "newer", {}, {}, {"newer"}},
      {"a failure, newer owed", "refused", false, {}, "refused", "newer", {}, {}, {"owed newer"}},
      {"a state answer, older answered", "read", false, {}, "read", "read", {}, {}, {"older"}},
      {"a state answer, older emitted, newer answered", "read", false, {"older"}, "newer", "newer",
       {}, {}, {"newer"}},
      {"a launcher-update answer, newer answered", "read", true, {}, "read", "update-read", {}, {},
       {"newer"}},
  };
  for (const Row& row : rows) {
    Recorder r;
    const auto [older, read, newer] = three_states();
    const std::string update_read = R"({"kind":"available"})";
    auto text = [&](const std::string& name) -> std::string {
      if (name == "older") return snapshot_to_json(older);
      if (name == "read") return row.launcher_update ? update_read : snapshot_to_json(read);
      if (name == "newer") return snapshot_to_json(newer);
      if (name == "update-read") return update_read;
      if (name == "next") return R"({"kind":"downloading"})";
      return name;
    };
    const std::uint64_t count = r.emitter.launcher_update_count();
    const EventEmitter::AnswerNote read_at =
        row.launcher_update ? EventEmitter::AnswerNote{0, count}
                            : EventEmitter::AnswerNote{read.sequence, std::nullopt};
    const EventEmitter::AnswerNote body_note =
        std::string(row.body) == "read" ? read_at : EventEmitter::AnswerNote{};
    const EventEmitter::PageStateRead page_state{
        row.launcher_update ? kLauncherUpdateChangedEvent : kStateChangedEvent,
        text(row.launcher_update ? "update-read" : "read"), read_at};
    for (const std::string& e : row.emitted) {
      if (e == "next") {
        r.emitter.emit_launcher_update(text(e));
      } else {
        emit_state_changed(r.emitter, e == "older" ? older : newer);
      }
    }
    for (const std::string& a : row.answered) {
      const bool owed = a.starts_with("owed ");
      const LauncherStateSnapshot& other = a.ends_with("newer") ? newer : older;
      const EventEmitter::AnswerNote other_at{other.sequence, std::nullopt};
      r.emitter.deliver_answer(
          owed ? EventEmitter::AnswerNote{} : other_at, owed ? "refused" : snapshot_to_json(other),
          {kStateChangedEvent, snapshot_to_json(other), other_at},
          [](std::string, EventEmitter::PageStateRead) {});
    }
    std::vector<std::string> delivered;
    r.emitter.deliver_answer(body_note, text(row.body), page_state,
                             [&](std::string body, EventEmitter::PageStateRead state) {
                               delivered = {std::move(body), std::move(state.payload_json)};
                             });
    EXPECT_EQ(delivered, (std::vector<std::string>{text(row.body_out), text(row.state_out)}))
        << row.name;
    EXPECT_EQ(r.events.size(), row.emitted.size()) << row.name;  // nothing emitted again
    for (const std::string& e : row.emitted_after) {
      emit_state_changed(r.emitter, e == "older" ? older : newer);
    }
    std::vector<std::string> after;
    for (std::size_t i = row.emitted.size(); i < r.events.size(); ++i) {
      after.push_back(r.events[i].second);
    }
    std::vector<std::string> after_out;
    for (const std::string& e : row.after_out) after_out.push_back(text(e));
    EXPECT_EQ(after, after_out) << row.name;
  }
  // The note of a state a command answered with is taken once.
  const LauncherStateSnapshot answered = snapshot_of(initial_runtime_state());
  EXPECT_EQ(answer_snapshot(answered), kInitial);
  EXPECT_EQ(take_answered_sequence(), answered.sequence);
  EXPECT_EQ(take_answered_sequence(), 0u);
}

// An event other than "state-changed" that carries a launcher state ("game-exited") obeys the same
// rule: the state it carries gives way to a newer one emitted or answered since it was read, and
// the state it carries counts as emitted, so an older snapshot emitted after it carries it, or is
// dropped when it is older than the state the event carried. Each row: what went out before (an
// event, or an answer: "answered"), what the event carries, then the event of a snapshot emitted
// after it ("read" stands for the event's own snapshot).
TEST(ProgressTest, AnEventCarryingAStateCarriesTheNewestState) {
  struct Row {
    const char* name;
    std::vector<std::string> before;
    const char* carried;
    const char* emitted_after;
    std::vector<std::string> after_out;
  };
  const std::vector<Row> rows = {
      {"nothing newer", {}, "read", "older", {}},
      {"an older state emitted", {"older"}, "read", "older", {}},
      {"a newer state emitted", {"newer"}, "newer", "read", {}},
      {"a newer state answered", {"answered newer"}, "newer", "older", {}},
      {"an older state answered", {"answered older"}, "read", "newer", {"newer"}},
  };
  for (const Row& row : rows) {
    Recorder r;
    const auto [older, read, newer] = three_states();
    auto of = [&](std::string_view name) -> const LauncherStateSnapshot& {
      if (name.ends_with("older")) return older;
      return name.ends_with("newer") ? newer : read;
    };
    for (const std::string& b : row.before) {
      if (!b.starts_with("answered ")) {
        emit_state_changed(r.emitter, of(b));
        continue;
      }
      const EventEmitter::AnswerNote at{of(b).sequence, std::nullopt};
      r.emitter.deliver_answer(at, snapshot_to_json(of(b)),
                               {kStateChangedEvent, snapshot_to_json(of(b)), at},
                               [](std::string, EventEmitter::PageStateRead) {});
    }
    const std::size_t before = r.events.size();
    r.emitter.emit_with_state("game-exited", read.sequence, snapshot_to_json(read),
                              [](const std::string& state) { return "[" + state + "]"; });
    ASSERT_EQ(r.events.size(), before + 1) << row.name;
    EXPECT_EQ(r.events.back().first, "game-exited") << row.name;
    EXPECT_EQ(r.events.back().second, "[" + snapshot_to_json(of(row.carried)) + "]") << row.name;
    emit_state_changed(r.emitter, of(row.emitted_after));
    std::vector<std::string> after;
    for (std::size_t i = before + 1; i < r.events.size(); ++i) after.push_back(r.events[i].second);
    std::vector<std::string> after_out;
    for (const std::string& e : row.after_out) after_out.push_back(snapshot_to_json(of(e)));
    EXPECT_EQ(after, after_out) << row.name;
  }
}

// Settings obey the rule too: settings read before others that already went to the page, as a
// settings command's answer or in the page state of an answer owed to an ended page, carry those
// newer ones. Each row: what went out before ("answer" a settings answer, "owed" a failure whose
// page state carries settings), then the delivery looked at, and the body and page-state settings
// it hands on. "older" and "newer" are settings views built in that order.
TEST(ProgressTest, SettingsCarryTheNewestSettings) {
  struct Row {
    const char* name;
    std::vector<std::string> before;
    std::string delivered;
    const char* body_out;
    const char* settings_out;  // "" when the page state carries no settings
  };
  const std::vector<Row> rows = {
      {"an answer, nothing before", {}, "answer older", "older", ""},
      {"an answer, newer answered before", {"answer newer"}, "answer older", "newer", ""},
      {"an answer, newer owed before", {"owed newer"}, "answer older", "newer", ""},
      {"an answer, older answered before", {"answer older"}, "answer newer", "newer", ""},
      {"owed, newer answered before", {"answer newer"}, "owed older", "refused", "newer"},
      {"owed, newer owed before", {"owed newer"}, "owed older", "refused", "newer"},
      {"owed, older owed before", {"owed older"}, "owed newer", "refused", "newer"},
  };
  for (const Row& row : rows) {
    Recorder r;
    LauncherConfig config;
    config.window_decorations = true;
    const SettingsView older = build_settings_view(config, false);
    config.window_decorations = false;
    const SettingsView newer = build_settings_view(config, false);
    ASSERT_NE(serialize_settings_view(older), serialize_settings_view(newer));
    auto text = [&](std::string_view name) -> std::string {
      if (name.empty() || name == "refused") return std::string(name);
      return serialize_settings_view(name.ends_with("older") ? older : newer);
    };
    std::vector<std::string> out;
    auto deliver = [&](const std::string& what) {
      const SettingsView& view = what.ends_with("older") ? older : newer;
      const bool owed = what.starts_with("owed ");
      EventEmitter::AnswerNote note;
      if (!owed) note.settings_sequence = view.sequence;
      EventEmitter::PageStateRead page_state{kStateChangedEvent, "{}", {}};
      if (owed) {
        page_state.settings_json = serialize_settings_view(view);
        page_state.settings_sequence = view.sequence;
      }
      r.emitter.deliver_answer(note, owed ? "refused" : serialize_settings_view(view), page_state,
                               [&](std::string body, EventEmitter::PageStateRead settled) {
                                 out = {std::move(body), settled.settings_json.value_or("")};
                               });
    };
    for (const std::string& b : row.before) deliver(b);
    deliver(row.delivered);
    EXPECT_EQ(out, (std::vector<std::string>{text(row.body_out), text(row.settings_out)}))
        << row.name;
    EXPECT_TRUE(r.events.empty()) << row.name;
  }
}

TEST(ProgressTest, VerificationSuppressesRepeats) {
  Recorder r;
  ProgressReporter rep{&r.emitter};
  emit_verification_progress(rep, "game-pak", "game-pak", 0, 0);
  emit_verification_progress(rep, "game-pak", "game-pak", 0, 0);
  emit_verification_progress(rep, "game-pak", "game-pak", 1, 1000);       // still 0 %
  emit_verification_progress(rep, "game-pak", "game-pak", 10, 1000);      // 1 %
  emit_verification_progress(rep, "cry-system", "cry-system", 10, 1000);  // new name
  emit_verification_progress(rep, "game-pak", "game-pak", 10, 1000);      // switch back
  ASSERT_EQ(r.events.size(), 4u);
  EXPECT_EQ(r.events[0].second, R"({"completed":0,"targetId":"game-pak","total":0})");
  EXPECT_EQ(r.events[1].second, R"({"completed":10,"targetId":"game-pak","total":1000})");
  EXPECT_EQ(r.events[2].first, "verification-progress");
}

TEST(ProgressTest, BandsOfAManagedUpdate) {
  Recorder r;
  auto managed = std::make_shared<ManagedProgress>();
  ProgressReporter before{&r.emitter, ManagedStage::VerifyBefore, managed};
  emit_managed_operation_progress(r.emitter, *managed, ManagedStage::VerifyBefore, "client-compact",
                                  "client-compact", 0, 1);
  emit_verification_progress(before, "client-compact", "client-compact", 1, 1);  // window 0..1
  emit_verification_progress(before, "game-pak", "game-pak", 50, 100);           // window 1..3 -> 2
  emit_client_files_milestone(r.emitter, *managed, ManagedStage::VerifyBefore);  // 14
  DownloadTracker dl{&r.emitter, managed, 0, 100, "game-pak"};
  emit_download_progress(dl, 100);  // 16
  ProgressReporter apply{&r.emitter, ManagedStage::Apply, managed};
  emit_verification_progress(apply, "game-pak-reconstructing", "game-pak", 50, 100);    // 16..21
  emit_verification_progress(apply, "install-client-compact", "client-compact", 1, 4);  // 88
  emit_verification_progress(apply, "install-game-pak", "game-pak", 100, 100);          // 94
  emit_client_files_milestone(r.emitter, *managed, ManagedStage::Apply);  // 94 again: nothing
  emit_verification_progress(apply, "install-client-compact", "client-compact", 4, 4);  // 89<94
  ProgressReporter after{&r.emitter, ManagedStage::VerifyAfter, managed};
  emit_verification_progress(after, "game-pak", "game-pak", 100, 100);  // 99 (cap)
  emit_managed_operation_complete(r.emitter, *managed);
  emit_managed_operation_complete(r.emitter, *managed);
  const std::vector<std::string> expected = {
      overall(0, "client-compact"),  overall(1, "client-compact"), overall(2, "game-pak"),
      overall(14, "client-files"),   overall(16, "game-pak"),      overall(18, "game-pak"),
      overall(88, "client-compact"), overall(94, "game-pak"),      overall(99, "game-pak"),
      overall(100, "complete")};
  EXPECT_EQ(r.overall(), expected);
}

TEST(ProgressTest, WindowRestartsOnLowerCount) {
  Recorder r;
  ManagedProgress managed;
  emit_managed_operation_progress(r.emitter, managed, ManagedStage::VerifyBefore, "game-pak",
                                  "game-pak", 100, 100);  // window 0..2 -> 2
  emit_managed_operation_progress(r.emitter, managed, ManagedStage::VerifyBefore, "game-pak",
                                  "game-pak", 0, 100);  // new window 2..4 -> 2: nothing
  emit_managed_operation_progress(r.emitter, managed, ManagedStage::VerifyBefore, "game-pak",
                                  "game-pak", 100, 100);  // 4
  for (int i = 0; i < 20; ++i) {
    emit_managed_operation_progress(r.emitter, managed, ManagedStage::VerifyBefore,
                                    "x" + std::to_string(i), "game-pak", 100, 100);
  }
  EXPECT_EQ(managed.last_overall(), 14u);  // capped by the window tracker
  EXPECT_EQ(r.overall().front(), overall(2, "game-pak"));
  EXPECT_EQ(r.overall()[1], overall(4, "game-pak"));
}

TEST(ProgressTest, DownloadProgressSaturates) {
  Recorder r;
  DownloadTracker dl{&r.emitter, nullptr, UINT64_MAX - 1, 50, "game-pak"};
  emit_download_progress(dl, 10);
  emit_download_progress(dl, 10);
  ASSERT_EQ(r.events.size(), 2u);
  EXPECT_EQ(r.events[0].first, "download-progress");
  EXPECT_EQ(r.events[0].second, R"({"downloaded":50,"total":50})");
}

TEST(ProgressTest, ForwardedInstallCountsOfFour) {
  Recorder r;
  auto managed = std::make_shared<ManagedProgress>();
  ProgressReporter apply{&r.emitter, ManagedStage::Apply, managed};
  emit_verification_progress(apply, "install-game-pak", "game-pak", 3, 4);  // forwarded 0 of 1
  EXPECT_EQ(r.overall(), std::vector<std::string>{overall(91, "game-pak")});
}

// A sink that fails loses only the event it failed on: the failure, of any thrown type, is written
// to standard error and goes no further, the emitting operation's own reckoning (a managed update's
// overall percentage) comes out as with a sink that takes every event, and the next event reaches
// the sink. Without a sink, events are dropped quietly.
TEST(ProgressTest, FailingSinkIsIgnored) {
  const auto [older, read, newer] = three_states();
  struct Case {
    const char* what;
    void (*fail)();
    std::string logged;  // for each failed event
  };
  const Case cases[] = {
      {"a standard exception", [] { throw std::runtime_error("sink broke"); }, "sink broke"},
      {"another thrown type", [] { throw 1; }, "an exception of unknown type"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EventEmitter emitter;
    bool failing = true;
    std::vector<std::pair<std::string, std::string>> arrived;
    emitter.set_sink([&](const std::string& name, const std::string& payload) {
      if (failing) c.fail();
      arrived.emplace_back(name, payload);
    });
    Recorder taking_all;
    ManagedProgress through_failures;
    ManagedProgress taken;
    ::testing::internal::CaptureStderr();
    EXPECT_NO_THROW(emit_state_changed(emitter, older));
    for (const std::uint64_t done : {25u, 50u, 100u}) {
      EXPECT_NO_THROW(emit_managed_operation_progress(emitter, through_failures,
                                                      ManagedStage::VerifyBefore, "game-pak",
                                                      "game-pak", done, 100));
      emit_managed_operation_progress(taking_all.emitter, taken, ManagedStage::VerifyBefore,
                                      "game-pak", "game-pak", done, 100);
    }
    const std::string logged = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(arrived.empty());
    // One line per event lost: the state, then each percentage the other sink took.
    std::string expected_log = "event state-changed dropped: " + c.logged + "\n";
    ASSERT_GE(taking_all.overall().size(), 2u);
    for (std::size_t i = 0; i < taking_all.overall().size(); ++i) {
      expected_log += "event managed-operation-progress dropped: " + c.logged + "\n";
    }
    EXPECT_EQ(logged, expected_log);
    ASSERT_TRUE(taken.last_overall());
    EXPECT_EQ(through_failures.last_overall(), taken.last_overall());

    failing = false;
    EXPECT_NO_THROW(emit_state_changed(emitter, newer));
    ASSERT_EQ(arrived.size(), 1u);
    EXPECT_EQ(arrived[0].first, "state-changed");
    EXPECT_EQ(arrived[0].second, snapshot_to_json(newer));
  }
  EventEmitter none;
  EXPECT_NO_THROW(emit_state_changed(none, older));
}

}  // namespace
}  // namespace qelvo::runtime
