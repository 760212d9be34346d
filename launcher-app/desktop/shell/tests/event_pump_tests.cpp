#include <glib.h>
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "desktop/shell/event_pump.hpp"

namespace qelvo::shell {
namespace {

// A page's view that records the scripts it is sent ("A <- a b" for a batch of the events a and
// b, "A <- 0" for the checkpoint after an answer) and answers each only when told to.
class RecordingView final : public PageView {
 public:
  RecordingView(std::string name, std::vector<std::string>& log)
      : name_(std::move(name)), log_(log) {}

  void evaluate(const std::string& script, std::function<void()> done) override {
    log_.push_back(name_ + " <- " + summary(script));
    owed_.push_back(std::move(done));
  }

  // The page has evaluated the oldest script it still owes an answer for.
  void answer_one() {
    ASSERT_FALSE(owed_.empty()) << name_ << " owes no answer";
    std::function<void()> done = std::move(owed_.front());
    owed_.pop_front();
    done();
  }

  // Lets go of the answers still owed (they hold the pump).
  void forget() { owed_.clear(); }

 private:
  static std::string summary(const std::string& script) {
    if (script != delivery_script({}) && script.rfind("window.__QELVO_DELIVER__", 0) == 0) {
      static const std::regex name(R"re(\["([^"]*)",)re");
      std::string names;
      for (auto it = std::sregex_iterator(script.begin(), script.end(), name);
           it != std::sregex_iterator(); ++it) {
        if (!names.empty()) names += ' ';
        names += (*it)[1].str();
      }
      return names;
    }
    return script;
  }

  std::string name_;
  std::vector<std::string>& log_;
  std::deque<std::function<void()>> owed_;
};

// Runs what the pump posted to the main loop until nothing is left (bounded).
void settle() {
  for (int i = 0; i < 1000 && g_main_context_iteration(nullptr, FALSE); ++i) {
  }
}

// Drives a pump through steps, one a line, each followed by the main loop running dry:
//   attach <view>  the view (named by a capital letter) shows the page shown now
//   attach -       no page is shown any more
//   event <name>   the back end emits the event
//   answer <page> <command> [<event>]
//                  the command asked by that page answers, with the event a later page takes in
//                  its place (none when not given); the log shows "deliver <command>" or
//                  "release <command>" when it leaves the queue
//   end            the page's process has ended
//   done <view>    the view has evaluated the oldest script it still owes an answer for
//   close          the window is gone
std::vector<std::string> run_steps(const std::vector<std::string>& steps) {
  std::vector<std::string> log;
  auto gate = std::make_shared<WindowGate>();
  auto pump = std::make_shared<EventPump>(gate);
  std::map<std::string, std::shared_ptr<RecordingView>> views;
  for (const std::string& step : steps) {
    std::istringstream words(step);
    std::string op, a, b, c;
    words >> op >> a >> b >> c;
    if (op == "attach" && a == "-") {
      pump->attach(nullptr);
    } else if (op == "attach") {
      auto& view = views[a];
      if (!view) view = std::make_shared<RecordingView>(a, log);
      pump->attach(view);
    } else if (op == "event") {
      pump->push(a, "{}");
    } else if (op == "answer") {
      PendingAnswer answer;
      answer.page = static_cast<unsigned>(std::stoul(a));
      if (!c.empty()) answer.in_place = PendingEvent{c, "{}"};
      answer.deliver = [&log, b] { log.push_back("deliver " + b); };
      answer.release = [&log, b] { log.push_back("release " + b); };
      pump->push_answer(std::move(answer));
    } else if (op == "end") {
      pump->page_ended();
    } else if (op == "done") {
      views.at(a)->answer_one();
    } else if (op == "close") {
      gate->open.store(false);
    } else {
      ADD_FAILURE() << "unknown step: " << step;
    }
    settle();
  }
  for (auto& [name, view] : views) view->forget();
  return log;
}

struct PumpCase {
  const char* name;
  std::vector<std::string> steps;
  std::vector<std::string> sent;  // what the views were sent and what the answers did, in order
};

TEST(EventPump, EveryViewGetsOnlyWhatIsOwedToItsOwnPage) {
  const std::vector<PumpCase> cases = {
      {"an answer reaches the page after the events emitted before it, then its checkpoint",
       {"attach A", "event a", "answer 0 get_state state-changed", "event b", "done A", "done A",
        "done A"},
       {"A <- a", "deliver get_state", "A <- 0", "A <- b"}},
      {"what is produced before the first view waits for it",
       {"event a", "answer 0 get_settings state-changed", "attach A", "done A", "done A"},
       {"A <- a", "deliver get_settings", "A <- 0"}},
      {"an answer owed at the end is released; its state reaches the new view, nothing the old",
       {"attach A", "event a", "answer 0 initialize state-changed", "event b", "end", "event c",
        "done A", "attach B", "done B", "answer 1 get_state state-changed", "done B"},
       {"A <- a", "release initialize", "B <- state-changed c", "deliver get_state", "B <- 0"}},
      {"a script the dead view never answers holds nothing back",
       {"attach A", "event a", "end", "event b", "attach B", "done B", "event c"},
       {"A <- a", "B <- b", "B <- c"}},
      {"a checkpoint the dead view never answers holds nothing back",
       {"attach A", "answer 0 get_settings state-changed", "end", "event b",
        "answer 0 get_state state-changed", "attach B", "done B"},
       {"deliver get_settings", "A <- 0", "B <- b", "release get_state", "B <- state-changed"}},
      {"answers owed to the ended page keep their places among the new events",
       {"attach A", "event a", "answer 0 initialize state-changed", "end", "event b",
        "answer 0 get_launcher_update_state launcher-update-changed", "event c", "attach B",
        "done B", "done B"},
       {"A <- a", "release initialize", "B <- state-changed b", "release get_launcher_update_state",
        "B <- launcher-update-changed c"}},
      {"an answer without an event leaves nothing in its place",
       {"attach A", "event a", "answer 0 play state-changed", "answer 0 Get_state", "end",
        "attach B", "event b", "done B"},
       {"A <- a", "release play", "B <- state-changed", "release Get_state", "B <- b"}},
      {"an answer for the ended page before the new view: its state waits for the new view",
       {"attach A", "end", "answer 0 play state-changed", "attach B", "done B"},
       {"release play", "B <- state-changed"}},
      {"a page after the second end gets its own, not the first new page's",
       {"attach A", "end", "attach B", "event a", "answer 1 get_state state-changed", "end",
        "event b", "attach C", "done B", "done C"},
       {"B <- a", "release get_state", "C <- state-changed b"}},
      {"no page shown any more: the events are dropped and the answers released",
       {"attach A", "event a", "answer 0 initialize state-changed", "end", "attach -", "event b",
        "answer 0 get_state state-changed"},
       {"A <- a", "release initialize", "release get_state"}},
      {"the window gone: the answers released, nothing more sent",
       {"attach A", "event a", "answer 0 get_state state-changed", "event b", "close", "done A",
        "event c", "answer 0 logout state-changed"},
       {"A <- a", "release get_state", "release logout"}},
  };
  for (const PumpCase& c : cases) {
    EXPECT_EQ(run_steps(c.steps), c.sent) << c.name;
  }
}

}  // namespace
}  // namespace qelvo::shell
