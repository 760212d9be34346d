/*
 * Pins down the order in which events and answers leave the queue, and which progress events are
 * merged on the way. Events come out in batches through take_events, which stops at the first
 * waiting answer; take_answer gives an answer only when one is at the front. A consumer therefore
 * alternates between the two until the queue is empty, as drain does. Dropping a page's events and
 * putting an event back at the front are checked against the same order.
 */
#include <gtest/gtest.h>

#include "desktop/shell/event_queue.hpp"

namespace qelvo::shell {
namespace {

// An answer that only runs `deliver` (the queue never looks at its page).
PendingAnswer answer_running(std::function<void()> deliver) {
  PendingAnswer answer;
  answer.deliver = std::move(deliver);
  return answer;
}

// Turns each event into "name payload", so that a failed comparison prints readable text.
std::vector<std::string> render(const std::vector<PendingEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.name + " " + e.payload_json);
  return out;
}

// The two state-changed events stay separate with game-exited between them, and taking the batch
// leaves the queue empty.
TEST(EventQueue, KeepsEmissionOrder) {
  EventQueue q;
  q.push("state-changed", "{\"n\":1}");
  q.push("game-exited", "{}");
  q.push("state-changed", "{\"n\":2}");
  EXPECT_EQ(render(q.take_events()), (std::vector<std::string>{"state-changed {\"n\":1}", "game-exited {}",
                                                        "state-changed {\"n\":2}"}));
  EXPECT_TRUE(q.empty());
}

TEST(EventQueue, BurstOfProgressKeepsTheLatestValue) {
  EventQueue q;
  for (int i = 1; i <= 1000; ++i)
    q.push("download-progress", "{\"downloaded\":" + std::to_string(i) + ",\"total\":1000}");
  EXPECT_EQ(render(q.take_events()),
            (std::vector<std::string>{"download-progress {\"downloaded\":1000,\"total\":1000}"}));
}

// Value 3 replaces value 2, as nothing stands between them, but value 1 stays: merging it would
// move progress across the state change.
TEST(EventQueue, ProgressNeverJumpsOverAnotherEvent) {
  EventQueue q;
  q.push("download-progress", "{\"downloaded\":1,\"total\":9}");
  q.push("state-changed", "{\"s\":1}");
  q.push("download-progress", "{\"downloaded\":2,\"total\":9}");
  q.push("download-progress", "{\"downloaded\":3,\"total\":9}");
  EXPECT_EQ(render(q.take_events()),
            (std::vector<std::string>{"download-progress {\"downloaded\":1,\"total\":9}",
                                      "state-changed {\"s\":1}",
                                      "download-progress {\"downloaded\":3,\"total\":9}"}));
}

// Progress is merged by event name and targetId together. The game-pak verification goes from 1 to
// 2 to 3, and its newest value stands at the end of the queue, behind cry-system and the managed
// operation. Other progress in between does not prevent the merge, and the managed operation keeps
// its own entry although it has the same target.
TEST(EventQueue, ProgressOfDifferentTargetsIsKeptApart) {
  EventQueue q;
  q.push("verification-progress", R"({"completed":1,"targetId":"game-pak","total":4})");
  q.push("verification-progress", R"({"completed":1,"targetId":"cry-system","total":4})");
  q.push("verification-progress", R"({"completed":2,"targetId":"game-pak","total":4})");
  q.push("managed-operation-progress", R"({"completed":3,"targetId":"game-pak","total":100})");
  q.push("verification-progress", R"({"completed":3,"targetId":"game-pak","total":4})");
  EXPECT_EQ(render(q.take_events()),
            (std::vector<std::string>{
                R"(verification-progress {"completed":1,"targetId":"cry-system","total":4})",
                R"(managed-operation-progress {"completed":3,"targetId":"game-pak","total":100})",
                R"(verification-progress {"completed":3,"targetId":"game-pak","total":4})"}));
}

TEST(EventQueue, OnlyProgressNamesAreCoalesced) {
  EXPECT_TRUE(is_progress_event("download-progress"));
  EXPECT_TRUE(is_progress_event("launcher-update-progress"));
  EXPECT_FALSE(is_progress_event("state-changed"));
  // The suffix alone is no progress name; something must come before it.
  EXPECT_FALSE(is_progress_event("-progress"));
  EventQueue q;
  q.push("state-changed", "{}");
  q.push("state-changed", "{}");
  // Two equal events still count twice, since this name is not merged.
  EXPECT_EQ(q.size(), 2u);
}

// What leaves the queue, in order: "event <name>" for each event of a batch, "answer <n>" for each
// answer (run as it leaves), "|" between rounds.
std::vector<std::string> drain(EventQueue& q) {
  std::vector<std::string> out;
  while (!q.empty()) {
    // Answers are tried first. When none is at the front, an event is, so take_events removes at
    // least one entry and the loop comes to an end.
    if (auto answer = q.take_answer()) {
      // The answer's own function does the recording; this loop adds nothing to the list for it.
      answer->deliver();
      continue;
    }
    for (const auto& e : q.take_events()) out.push_back("event " + e.name + " " + e.payload_json);
    out.push_back("|");
  }
  return out;
}

TEST(EventQueue, AnAnswerLeavesOnlyAfterTheEventsQueuedBeforeIt) {
  EventQueue q;
  std::vector<std::string> seen;
  q.push("state-changed", "{\"n\":1}");
  q.push_answer(answer_running([&] { seen.push_back("answer 1"); }));
  q.push("state-changed", "{\"n\":2}");
  q.push_answer(answer_running([&] { seen.push_back("answer 2"); }));
  q.push_answer(answer_running([&] { seen.push_back("answer 3"); }));
  std::vector<std::string> order;
  // The loop is written out here instead of using drain, so that answers and payloads land in one
  // list and their relative order can be compared.
  while (!q.empty()) {
    if (auto answer = q.take_answer()) {
      answer->deliver();
      // The deliver call just before appended its text, so the last element of the list belongs to
      // this answer.
      order.push_back(seen.back());
      continue;
    }
    for (const auto& e : q.take_events()) order.push_back(e.payload_json);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"{\"n\":1}", "answer 1", "{\"n\":2}", "answer 2",
                                             "answer 3"}));
}

// Value 1 waits before the answer and keeps its own batch. Values 2 and 3 both come after it, so
// they merge into 3.
TEST(EventQueue, ProgressIsNeverCoalescedAcrossAnAnswer) {
  EventQueue q;
  int answers = 0;
  q.push("download-progress", "{\"downloaded\":1,\"total\":9}");
  q.push_answer(answer_running([&] { ++answers; }));
  q.push("download-progress", "{\"downloaded\":2,\"total\":9}");
  q.push("download-progress", "{\"downloaded\":3,\"total\":9}");
  EXPECT_EQ(drain(q), (std::vector<std::string>{
                          "event download-progress {\"downloaded\":1,\"total\":9}", "|",
                          "event download-progress {\"downloaded\":3,\"total\":9}", "|"}));
  EXPECT_EQ(answers, 1);
}

// A page that ended: its waiting events go, the answers stay in their order (they must still
// release what they hold); what takes an answer's place goes before everything still waiting.
TEST(EventQueue, APageThatEndedLosesItsEventsAndKeepsItsAnswers) {
  EventQueue q;
  std::vector<std::string> seen;
  q.push("state-changed", "{\"n\":1}");
  q.push_answer(answer_running([&] { seen.push_back("answer 1"); }));
  q.push("download-progress", "{\"downloaded\":1,\"total\":9}");
  q.push_answer(answer_running([&] {
    seen.push_back("answer 2");
    // The answer has already left the queue when it runs, so it may change the queue from inside
    // its own call.
    q.push_front({"state-changed", "{\"in place of\":2}"});
  }));
  q.push("game-exited", "{}");
  // Three events go here and the two answers remain, now next to each other at the front.
  q.drop_events();
  q.push("state-changed", "{\"n\":3}");
  // Both answers run first, and the second puts its event ahead of the waiting {"n":3}. The two
  // events then leave as one batch, hence the single "|".
  EXPECT_EQ(drain(q), (std::vector<std::string>{"event state-changed {\"in place of\":2}",
                                                "event state-changed {\"n\":3}", "|"}));
  EXPECT_EQ(seen, (std::vector<std::string>{"answer 1", "answer 2"}));
}

TEST(EventQueue, NoAnswerAtTheFrontMeansNoneIsTaken) {
  EventQueue q;
  EXPECT_FALSE(q.take_answer());
  q.push("state-changed", "{}");
  // An event at the front makes take_answer return nothing and leaves that event where it was.
  EXPECT_FALSE(q.take_answer());
  q.push_answer({});  // an answer with nothing to deliver is not queued
  EXPECT_EQ(q.size(), 1u);
}

TEST(EventQueue, TellsWhetherAnEventOfANameWaits) {
  EventQueue q;
  q.push("download-progress", "{\"downloaded\":1,\"total\":9}");
  q.push_answer(answer_running([] {}));
  q.push("state-changed", "{}");
  EXPECT_TRUE(q.holds_event("download-progress"));
  EXPECT_TRUE(q.holds_event("state-changed"));
  EXPECT_FALSE(q.holds_event("game-exited"));
  EXPECT_FALSE(q.holds_event(""));  // the answer is no event
  // This takes just the progress event, because the batch ends at the answer; state-changed waits
  // behind it and is still found.
  q.take_events();
  EXPECT_FALSE(q.holds_event("download-progress"));
  EXPECT_TRUE(q.holds_event("state-changed"));
}

}  // namespace
}  // namespace qelvo::shell
