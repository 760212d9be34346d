// A player's desktop for the launcher's window: a private virtual display (so clicks reach only
// this test's windows even while other suites show theirs), a private session bus with an
// unlocked keyring in the player's data folder, the accessibility tree of the session read as the
// page the player sees, and the player's hands (pointer and keyboard through the X server) and
// eyes (screenshots and pixels of the screen).
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "child_process.hpp"

namespace qelvo::testing {

// One accessible object of the screen (see page_reader.py).
struct PageElement {
  int pid = 0;
  std::string role, id, name, text;
  bool enabled = false, showing = false, checked = false, focused = false;
  std::optional<std::vector<int>> box;  // x, y, width, height on the screen
  std::optional<double> value;
};

// What the screen shows at one moment. Elements the page hides are not in the tree, so an element
// present here is one the player can see.
struct Page {
  std::vector<PageElement> elements;
  std::string error;  // a failed read

  // The first element of the page with this id (of process `pid` when not 0).
  const PageElement* by_id(const std::string& id, int pid = 0) const;
  // The first element with this role and accessible name.
  const PageElement* by_role(const std::string& role, const std::string& name) const;
  bool shows(const std::string& id) const { return by_id(id) != nullptr; }
  // The element's text as the player reads it: its text content, else its accessible name;
  // "" when the element is not shown.
  std::string text_of(const std::string& id) const;
  bool enabled(const std::string& id) const;
  // The processes that show a window titled "Velmoran Corvane".
  std::vector<int> launcher_pids() const;
  // A short listing of the shown texts by id, for failure messages.
  std::string summary() const;
  // Every element with its role, id, name, text and value, one a line.
  std::string listing() const;
};

class PlayerDesktop {
 public:
  // `root`: a short folder for the player's home, data and runtime folders; `shots`: where the
  // screenshots go. Starts the display, the session bus, the keyring and the page reader.
  PlayerDesktop(const std::filesystem::path& root, const std::filesystem::path& shots);
  ~PlayerDesktop();
  PlayerDesktop(const PlayerDesktop&) = delete;
  PlayerDesktop& operator=(const PlayerDesktop&) = delete;

  // The environment of a program on this desktop as the player's own (home, data, display,
  // session bus), with the sanitizer options of the suite and `extra`.
  std::map<std::string, std::string> env(const std::map<std::string, std::string>& extra = {}) const;
  std::filesystem::path app_dir() const;  // the launcher's data folder
  const std::string& display() const { return display_; }

  Page read_page();
  // Reads the page until `done` holds for it, at most `limit`; the last page read is answered in
  // any case (`met` tells which). `each` sees every page read on the way.
  Page wait_for(const std::function<bool(const Page&)>& done, std::chrono::milliseconds limit,
                bool* met, const std::function<void(const Page&)>& each = {});

  // The pointer moves to the middle of the element's box and clicks; false when the element is
  // not shown or has no box.
  bool click(const PageElement& element);
  void click_at(int x, int y);
  void type(const std::string& text);
  // Keys by X name, e.g. "ctrl+l", "Return".
  void key(const std::string& keys);

  // Writes the whole screen as "<number>-<step>.png" under the shots folder, and `page`'s listing
  // beside it as "<number>-<step>.txt" when given; answers the picture's path.
  std::filesystem::path screenshot(const std::string& step, const Page* page = nullptr);
  // The pixels of the launcher window of process `pid`: how many, how many distinct colours, how
  // many light ones (all zero when no such window is shown).
  struct WindowPixels {
    std::size_t pixels = 0, colours = 0, light = 0;
  };
  WindowPixels window_pixels(int pid);
  // Asks the launcher window of process `pid` to close, as the window manager does when the player
  // closes it; false when no such window is shown.
  bool close_window(int pid);

 private:
  void run_tool(const std::vector<std::string>& argv);

  std::filesystem::path root_, shots_;
  int shot_count_ = 0;
  std::string display_, bus_;
  int xvfb_pid_ = 0, bus_pid_ = 0;
  std::unique_ptr<Child> xvfb_, bus_daemon_, reader_;
  void* x_display_ = nullptr;  // the test's own connection to the display, for its pixels
};

}  // namespace qelvo::testing
