/*
 * Brings up a private X display, session bus, keyring and page reader as child processes, then
 * lets a test act on the launcher like a player. Each later step builds its environment with
 * env(), which takes in the display and bus found so far, so the start order in the constructor
 * matters. Reading goes through one request line and one JSON answer line to the reader process,
 * turned into a Page that wait_for polls. Input and screenshots go through command-line tools,
 * while pixel counts and close requests use a direct Xlib connection.
 */
#include "player_desktop.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "driver_harness.hpp"

// Xlib last: its macros clash with the test framework's names.
#include "x11_window.hpp"

namespace qelvo::testing {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// The pointer leads into this page's own elements, so it must not outlive the page or a change to
// that vector.
const PageElement* Page::by_id(const std::string& id, int pid) const {
  for (const auto& e : elements) {
    if (e.id == id && (pid == 0 || e.pid == pid)) return &e;
  }
  return nullptr;
}

const PageElement* Page::by_role(const std::string& role, const std::string& name) const {
  for (const auto& e : elements) {
    if (e.role == role && e.name == name) return &e;
  }
  return nullptr;
}

std::string Page::text_of(const std::string& id) const {
  const PageElement* e = by_id(id);
  if (e == nullptr) return "";
  return e->text.empty() ? e->name : e->text;
}

bool Page::enabled(const std::string& id) const {
  const PageElement* e = by_id(id);
  return e != nullptr && e->enabled;
}

std::vector<int> Page::launcher_pids() const {
  std::vector<int> pids;
  for (const auto& e : elements) {
    // One entry is added per matching frame, so a process with two such windows is listed twice.
    if (e.role == "frame" && e.name == "Velmoran Corvane") pids.push_back(e.pid);
  }
  return pids;
}

std::string Page::summary() const {
  std::ostringstream out;
  if (!error.empty()) out << "read failed: " << error << "\n";
  for (const auto& e : elements) {
    // Objects without an id are left out unless they are windows or dialogs, which show what is
    // open even when unnamed.
    if (e.id.empty() && e.role != "frame" && e.role != "dialog" && e.role != "file chooser") {
      continue;
    }
    out << "  [" << e.pid << "] " << e.role << " #" << e.id << " \"" << (e.text.empty() ? e.name : e.text)
        << "\"" << (e.enabled ? "" : " (disabled)") << "\n";
  }
  return out.str();
}

std::string Page::listing() const {
  std::ostringstream out;
  if (!error.empty()) out << "read failed: " << error << "\n";
  for (const auto& e : elements) {
    out << "[" << e.pid << "] " << e.role;
    if (!e.id.empty()) out << " #" << e.id;
    if (!e.name.empty()) out << " name=\"" << e.name << "\"";
    if (!e.text.empty()) out << " text=\"" << e.text << "\"";
    if (e.value) out << " value=" << *e.value;
    if (!e.enabled) out << " (disabled)";
    if (e.checked) out << " (checked)";
    out << "\n";
  }
  return out.str();
}

PlayerDesktop::PlayerDesktop(const fs::path& root, const fs::path& shots)
    : root_(root), shots_(shots) {
  fs::create_directories(root_ / "home");
  fs::create_directories(app_dir());
  fs::create_directories(root_ / "run");
  ::chmod((root_ / "run").c_str(), 0700);
  // Everything already in the shots folder is deleted, so it must be a folder that holds nothing
  // else.
  fs::remove_all(shots_);
  fs::create_directories(shots_);

  // The display picks a free number itself and tells it on its standard output, after the
  // process id the shell gave it.
  xvfb_ = std::make_unique<Child>(
      std::vector<std::string>{"/bin/sh", "-c",
                               "echo $$; exec /usr/bin/Xvfb -displayfd 1 -screen 0 1280x800x24 "
                               "-nolisten tcp -noreset"},
      std::map<std::string, std::string>{{"PATH", env_or("PATH", "/usr/bin:/bin")}});
  // `exec` replaces the shell but keeps its process id, so the id printed by `echo $$` is that of
  // Xvfb itself and can be signalled later. The two lines must be read in this order.
  auto xvfb_pid = xvfb_->read_line(30s);
  auto number = xvfb_->read_line(30s);
  if (!xvfb_pid || !number || number->empty()) {
    throw std::runtime_error("the virtual display did not start");
  }
  xvfb_pid_ = std::stoi(*xvfb_pid);
  display_ = ":" + *number;

  // Taken after display_ is set, so services that the bus starts inherit the virtual display.
  std::map<std::string, std::string> base = env();
  base.erase("DBUS_SESSION_BUS_ADDRESS");
  bus_daemon_ = std::make_unique<Child>(
      std::vector<std::string>{"/usr/bin/dbus-daemon", "--session", "--nofork", "--print-address=1",
                               "--print-pid=1"},
      base);
  auto address = bus_daemon_->read_line(30s);
  auto bus_pid = bus_daemon_->read_line(30s);
  if (!address || address->empty() || !bus_pid) {
    throw std::runtime_error("the session bus did not start");
  }
  bus_ = *address;
  bus_pid_ = std::stoi(*bus_pid);

  // The keyring daemon stays on the bus and ends with it.
  ChildResult keyring = run_child(
      {"/usr/bin/gnome-keyring-daemon", "--unlock", "--components=secrets"}, env(), "e2e-keyring",
      30s);
  if (keyring.exit_code != 0) throw std::runtime_error("the keyring did not start: " + keyring.err);

  // Started once bus_ is known, since env() hands the bus address to the reader.
  reader_ = std::make_unique<Child>(
      std::vector<std::string>{"/usr/bin/python3", QELVO_E2E_PAGE_READER}, env());
  x_display_ = XOpenDisplay(display_.c_str());
  if (x_display_ == nullptr) throw std::runtime_error("cannot open the virtual display");
}

PlayerDesktop::~PlayerDesktop() {
  // Closed while the server still runs: Xlib's default handler for a lost connection ends the
  // whole process.
  if (x_display_ != nullptr) XCloseDisplay(static_cast<Display*>(x_display_));
  reader_.reset();
  // Asked to end, so the display removes its lock file and the bus's services see it go.
  if (bus_pid_ > 0) ::kill(bus_pid_, SIGTERM);
  if (bus_daemon_) bus_daemon_->finish(10s);
  if (xvfb_pid_ > 0) ::kill(xvfb_pid_, SIGTERM);
  if (xvfb_) xvfb_->finish(10s);
}

fs::path PlayerDesktop::app_dir() const {
  return root_ / "data" / "com.velmorancorvane.launcher";
}

std::map<std::string, std::string> PlayerDesktop::env(
    const std::map<std::string, std::string>& extra) const {
  std::map<std::string, std::string> e = {{"HOME", (root_ / "home").string()},
                                          {"XDG_DATA_HOME", (root_ / "data").string()},
                                          {"XDG_RUNTIME_DIR", (root_ / "run").string()},
                                          {"PATH", env_or("PATH", "/usr/bin:/bin")},
                                          {"DISPLAY", display_},
                                          {"LANG", "C.UTF-8"}};
  // Empty until the constructor has read the bus address, so programs started before that get no
  // address.
  if (!bus_.empty()) e["DBUS_SESSION_BUS_ADDRESS"] = bus_;
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) e[name] = value;
  }
  // Applied last, so a caller's value replaces one set above under the same name.
  for (const auto& [name, value] : extra) e[name] = value;
  return e;
}

Page PlayerDesktop::read_page() {
  Page page;
  reader_->write_stdin("read\n");
  auto line = reader_->read_line(60s);
  if (!line) {
    page.error = "the page reader did not answer";
    return page;
  }
  // With exceptions switched off, malformed JSON comes back as a discarded value and is reported
  // in page.error instead of throwing.
  const json answer = json::parse(*line, nullptr, false);
  if (answer.is_discarded() || !answer.contains("elements")) {
    page.error = "the page reader answered no page";
    return page;
  }
  page.error = answer.value("error", "");
  for (const json& j : answer["elements"]) {
    PageElement e;
    e.pid = j.value("pid", 0);
    e.role = j.value("role", "");
    e.id = j.value("id", "");
    e.name = j.value("name", "");
    e.text = j.value("text", "");
    e.enabled = j.value("enabled", false);
    e.showing = j.value("showing", false);
    e.checked = j.value("checked", false);
    e.focused = j.value("focused", false);
    // Left unset when the reader sends no box, which makes click() answer false for this element.
    if (j.contains("box")) e.box = j["box"].get<std::vector<int>>();
    // The type is checked first because a null or a text here would make the conversion throw.
    if (j.contains("value") && j["value"].is_number()) e.value = j["value"].get<double>();
    page.elements.push_back(std::move(e));
  }
  return page;
}

Page PlayerDesktop::wait_for(const std::function<bool(const Page&)>& done,
                             std::chrono::milliseconds limit, bool* met,
                             const std::function<void(const Page&)>& each) {
  // The limit is looked at only after a page has been read and tested, so even a limit of zero
  // reads one page. A slow read can carry the wait past the limit.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  Page page;
  for (;;) {
    page = read_page();
    // Runs before the test for `done`, so the page that ends the wait is seen as well.
    if (each) each(page);
    if (done(page)) {
      if (met) *met = true;
      return page;
    }
    if (std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(100ms);
  }
  if (met) *met = false;
  return page;
}

void PlayerDesktop::run_tool(const std::vector<std::string>& argv) {
  ChildResult r = run_child(argv, env(), "", 30s);
  // A failing tool marks the test as failed but does not stop it, so the steps after it still run.
  EXPECT_EQ(r.exit_code, 0) << argv[0] << " " << (argv.size() > 1 ? argv[1] : "") << ": " << r.err;
}

bool PlayerDesktop::click(const PageElement& element) {
  // An element with an empty area has no point to click, so no pointer movement is made.
  if (!element.box || (*element.box)[2] <= 0 || (*element.box)[3] <= 0) return false;
  const auto& b = *element.box;
  // A box of x 100, y 40, width 80 and height 20 is clicked at 140, 50.
  click_at(b[0] + b[2] / 2, b[1] + b[3] / 2);
  return true;
}

void PlayerDesktop::click_at(int x, int y) {
  // `--sync` waits for the pointer to arrive before the click is sent.
  run_tool({"/usr/bin/xdotool", "mousemove", "--sync", std::to_string(x), std::to_string(y),
            "click", "1"});
}

void PlayerDesktop::type(const std::string& text) {
  // `--` ends the options, so a text that starts with a dash is typed and not parsed.
  run_tool({"/usr/bin/xdotool", "type", "--delay", "25", "--", text});
}

void PlayerDesktop::key(const std::string& keys) {
  run_tool({"/usr/bin/xdotool", "key", "--delay", "25", keys});
}

fs::path PlayerDesktop::screenshot(const std::string& step, const Page* page) {
  char number[8];
  // Counted up before use, so the first shot is "01"; picture and listing share the number, which
  // keeps the files sorted by step.
  std::snprintf(number, sizeof number, "%02d", ++shot_count_);
  const fs::path path = shots_ / (std::string(number) + "-" + step + ".png");
  if (page != nullptr) {
    std::ofstream(shots_ / (std::string(number) + "-" + step + ".txt")) << page->listing();
  }
  run_tool({"/usr/bin/import", "-display", display_, "-window", "root", path.string()});
  return path;
}

PlayerDesktop::WindowPixels PlayerDesktop::window_pixels(int pid) {
  auto* display = static_cast<Display*>(x_display_);
  const Window window = bench::find_window(display, "Velmoran Corvane", pid);
  if (window == 0) return {};
  const bench::PixelCensus c = bench::census(display, window, 0);
  return {c.pixels, c.colours, c.light};
}

bool PlayerDesktop::close_window(int pid) {
  auto* display = static_cast<Display*>(x_display_);
  const Window window = bench::find_window(display, "Velmoran Corvane", pid);
  // Without a window there is nobody to ask, and a true answer says only that the request went
  // out, not that the window has closed.
  if (window == 0) return false;
  bench::request_close(display, window);
  // Xlib buffers requests, so without the flush this one could wait until the next call on the
  // connection.
  XFlush(display);
  return true;
}

}  // namespace qelvo::testing
