// Test-only program: runs the real launcher window with a stub back end, showing either the probe
// page (which exercises the bridge and reports its findings through it) or the launcher's own page.
// Every finding is printed on standard output as one line "REPORT <json>".
//
//   shell_probe --data DIR [--page probe|ui|none] [--scenario NAME] [--folder DIR] [--undecorated]
//               [--other-origin URL] [--quit-after-paint [--hold-ms MS | --hold-file PATH]]
//               [--snapshot PNG] [--click ID] [--rounds N] [--timeout SECONDS]
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "desktop/shell/shell.hpp"

// clang-format off
// After the shell's header: X11's headers define a macro named Status.
#include <gtk/gtk.h>
#include <gdk/gdkx.h>
#include <webkit2/webkit2.h>
// clang-format on

namespace qelvo::shell {
const AssetTable& probe_page_assets();
}

namespace {

using nlohmann::json;
using qelvo::shell::CommandReply;
using Clock = std::chrono::steady_clock;

const Clock::time_point started = Clock::now();

void print_line(const std::string& line) {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void on_main(std::function<void()> work) {
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(work)),
      [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

GtkWindow* main_window() {
  GList* windows = gtk_window_list_toplevels();
  GtkWindow* found = nullptr;
  for (GList* it = windows; it != nullptr; it = it->next) {
    GtkWindow* w = GTK_WINDOW(it->data);
    if (g_strcmp0(gtk_window_get_role(w), "main") == 0) found = w;
  }
  g_list_free(windows);
  return found;
}

void close_main_window() {
  if (GtkWindow* w = main_window()) gtk_window_close(w);
}

json window_info() {
  json info;
  GtkWindow* w = main_window();
  if (w == nullptr) return info;
  int width = 0, height = 0;
  gtk_window_get_size(w, &width, &height);
  info["title"] = gtk_window_get_title(w);
  info["decorated"] = gtk_window_get_decorated(w) == TRUE;
  info["resizable"] = gtk_window_get_resizable(w) == TRUE;
  info["width"] = width;
  info["height"] = height;
  int x = 0, y = 0;
  gtk_window_get_position(w, &x, &y);
  info["x"] = x;
  info["y"] = y;
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w));
  if (gdk != nullptr && GDK_IS_X11_WINDOW(gdk)) {
    char xid[32];
    std::snprintf(xid, sizeof xid, "0x%lx",
                  static_cast<unsigned long>(gdk_x11_window_get_xid(gdk)));
    info["xid"] = xid;
  }
  return info;
}

// Answers the native folder picker when it shows up (without a desktop portal it is an
// in-process dialog): the first time with `folder`, after that with cancel.
void answer_picker(std::string folder) {
  struct PickerState {
    std::string folder;
    int tick = 0;
    int waited = 0;
  };
  auto* state = new PickerState{std::move(folder)};
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, 50,
      [](gpointer data) -> gboolean {
        auto* s = static_cast<PickerState*>(data);
        GList* windows = gtk_window_list_toplevels();
        for (GList* it = windows; it != nullptr; it = it->next) {
          if (!GTK_IS_FILE_CHOOSER_DIALOG(it->data) ||
              !gtk_widget_get_visible(GTK_WIDGET(it->data)))
            continue;
          GtkFileChooser* chooser = GTK_FILE_CHOOSER(it->data);
          if (s->tick == 0) {
            // Give the chooser a moment to settle on its starting folder.
          } else if (s->tick == 4) {
            gchar* current = gtk_file_chooser_get_current_folder(chooser);
            print_line("PICKER-START " + std::string(current ? current : "") + " TITLE " +
                       gtk_window_get_title(GTK_WINDOW(it->data)));
            g_free(current);
            gtk_file_chooser_set_current_folder(chooser, s->folder.c_str());
          } else if (s->tick == 5) {
            // The chooser changes folder asynchronously: accept only once it shows the folder
            // asked for (or after about ten seconds, so a stuck chooser still ends the run).
            gchar* current = gtk_file_chooser_get_current_folder(chooser);
            bool arrived = current != nullptr && s->folder == current;
            g_free(current);
            if (!arrived && ++s->waited < 200) break;
            gtk_dialog_response(GTK_DIALOG(it->data), GTK_RESPONSE_ACCEPT);
          } else if (s->tick > 5) {
            gtk_dialog_response(GTK_DIALOG(it->data), GTK_RESPONSE_CANCEL);
          }
          ++s->tick;
          break;
        }
        g_list_free(windows);
        return G_SOURCE_CONTINUE;
      },
      state, [](gpointer data) { delete static_cast<PickerState*>(data); });
}

// Writes what the web view shows to a PNG (unaffected by windows lying over it), then prints
// "SNAPSHOT <path>".
void snapshot_page(const std::string& path) {
  GtkWindow* w = main_window();
  GtkWidget* child = w ? gtk_bin_get_child(GTK_BIN(w)) : nullptr;
  if (child == nullptr || !WEBKIT_IS_WEB_VIEW(child)) {
    print_line("SNAPSHOT-FAILED");
    return;
  }
  webkit_web_view_get_snapshot(
      WEBKIT_WEB_VIEW(child), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* target = static_cast<std::string*>(data);
        cairo_surface_t* surface =
            webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
        if (surface != nullptr &&
            cairo_surface_write_to_png(surface, target->c_str()) == CAIRO_STATUS_SUCCESS)
          print_line("SNAPSHOT " + *target);
        else
          print_line("SNAPSHOT-FAILED");
        if (surface != nullptr) cairo_surface_destroy(surface);
        delete target;
      },
      new std::string(path));
}

// Clicks the page's element `id` once the page has drawn, as a click of the player would: the
// page's own click listeners run (a script in the page's world, so no other window on the display
// can take the click).
void click_in_page(const std::string& id) {
  GtkWindow* w = main_window();
  GtkWidget* child = w ? gtk_bin_get_child(GTK_BIN(w)) : nullptr;
  if (child == nullptr || !WEBKIT_IS_WEB_VIEW(child)) {
    print_line("CLICK-FAILED");
    return;
  }
  const std::string script = "document.getElementById(" + json(id).dump() + ").click()";
  webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(child), script.c_str(),
                                      static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
                                      nullptr, nullptr);
}

class StubBackend final : public qelvo::shell::Backend {
 public:
  explicit StubBackend(json scenario) : scenario_(std::move(scenario)) {}
  ~StubBackend() override { join(); }

  // The probe page sends no secrets: the arguments are read as plain text.
  void invoke(const std::string& command, qelvo::SecretString args_json,
              std::function<void(CommandReply)> done) override {
    std::lock_guard lock(mutex_);
    ++running_;
    workers_.emplace_back(
        [this, command, args = std::string(args_json.view()), done = std::move(done)] {
          run(command, args, done);
          std::lock_guard ended(mutex_);
          --running_;
          changed_.notify_all();
        });
  }
  void set_event_sink(qelvo::shell::EventSink sink) override { sink_ = std::move(sink); }
  void set_window_control(qelvo::shell::WindowControl* window) override { window_ = window; }

  void join() {
    std::vector<std::thread> workers;
    {
      std::lock_guard lock(mutex_);
      workers.swap(workers_);
    }
    for (auto& t : workers) t.join();
  }

 private:
  // Waits (at most a minute) until `ready` holds under the lock; a page that never gets there
  // lets the scenario go on and fail on what the page then reports.
  template <class Ready>
  void wait_for(Ready ready) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::minutes(1), ready);
  }

  void run(const std::string& command, const std::string& args_json,
           const std::function<void(CommandReply)>& done) {
    json args = json::parse(args_json, nullptr, false);
    if (command == "scenario") {
      done({true, scenario_.dump()});
    } else if (command == "report") {
      print_line("REPORT " + args.dump());
      done({true, "null"});
    } else if (command == "echo") {
      done({true, args_json});
    } else if (command == "fail") {
      done({false, "the command failed: " + args.value("text", std::string())});
    } else if (command == "emit") {
      // A burst: a state change, many progress events from this worker, another state change,
      // then the answer; "BURST-QUEUED" once all of it is queued for the page.
      int count = args.value("count", 0);
      sink_("state-changed", R"({"seq":1})");
      for (int i = 1; i <= count; ++i)
        sink_("download-progress", json{{"downloaded", i}, {"total", count}}.dump());
      sink_("state-changed", R"({"seq":2})");
      done({true, "null"});
      print_line("BURST-QUEUED");
    } else if (command == "order") {
      // An older state emitted before the command's answer, which carries the newer one. In
      // "in-flight" a first event keeps the page busy (its listener says "holding", then waits
      // holdMs), and the rest is produced once the page has said so, while that batch is still
      // being evaluated.
      const std::string mode = args.value("mode", std::string());
      if (mode == "in-flight" || mode == "error-then-state") {
        {
          std::lock_guard lock(mutex_);
          page_holding_ = false;
        }
        sink_("hold", json{{"ms", args.value("holdMs", 0)}}.dump());
        wait_for([this] { return page_holding_; });
      }
      if (mode == "answer-then-event") {
        // The answer carries the older state; a newer one is emitted right after it.
        done({true, json{{"seq", args.value("older", 0)}}.dump()});
        sink_("state-changed", json{{"seq", args.value("newer", 0)}}.dump());
        return;
      }
      if (mode != "nothing") sink_("state-changed", json{{"seq", args.value("older", 0)}}.dump());
      if (mode == "error-then-state")
        done({false, "the command failed"});
      else
        done({true, json{{"seq", args.value("newer", 0)}}.dump()});
    } else if (command == "holding") {
      {
        std::lock_guard lock(mutex_);
        page_holding_ = true;
        changed_.notify_all();
      }
      done({true, "null"});
    } else if (command == "quiet") {
      // Answers once no other command runs: its answer reaches the page after everything those
      // commands produced.
      wait_for([this] { return running_ == 1; });
      done({true, "null"});
    } else if (command == "get_state") {
      done({true, json{{"seq", args.value("newer", 0)}}.dump()});
    } else if (command == "set_window_decorations") {
      window_->set_decorations(args.value("enabled", true));
      done({true, "null"});
    } else if (command == "window_info") {
      on_main([done] { done({true, window_info().dump()}); });
    } else if (command == "window_resize") {
      // Answers the window's size once the display has given it a new one (checked every 20 ms,
      // for at most a minute).
      int width = args.value("width", 0), height = args.value("height", 0);
      on_main([done, width, height] {
        struct Resize {
          std::function<void(CommandReply)> done;
          json before;
          int checks = 0;
        };
        auto* resize = new Resize{done, window_info()};
        if (GtkWindow* w = main_window()) gtk_window_resize(w, width, height);
        g_timeout_add_full(
            G_PRIORITY_DEFAULT, 20,
            [](gpointer data) -> gboolean {
              auto* r = static_cast<Resize*>(data);
              json now = window_info();
              if (now["width"] == r->before["width"] && now["height"] == r->before["height"] &&
                  ++r->checks < 3000)
                return G_SOURCE_CONTINUE;
              r->done({true, now.dump()});
              return G_SOURCE_REMOVE;
            },
            resize, [](gpointer data) { delete static_cast<Resize*>(data); });
      });
    } else if (command == "close") {
      done({true, "null"});
      on_main([] {
        g_timeout_add(
            100,
            [](gpointer) -> gboolean {
              close_main_window();
              return G_SOURCE_REMOVE;
            },
            nullptr);
      });
    } else {
      done({false, "Command " + command + " not found"});
    }
  }

  json scenario_;
  qelvo::shell::EventSink sink_;
  qelvo::shell::WindowControl* window_ = nullptr;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::thread> workers_;
  int running_ = 0;            // commands whose worker has not ended
  bool page_holding_ = false;  // the page's listener of "hold" has started
};

}  // namespace

int main(int argc, char** argv) {
  std::string data_dir, page = "probe", scenario = "bridge", folder, other, hold_file, snapshot,
                        click;
  int rounds = 3;
  bool undecorated = false, quit_after_paint = false;
  int timeout = 60, hold_ms = 0;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : std::string(); };
    if (a == "--data")
      data_dir = next();
    else if (a == "--page")
      page = next();
    else if (a == "--scenario")
      scenario = next();
    else if (a == "--folder")
      folder = next();
    else if (a == "--other-origin")
      other = next();
    else if (a == "--undecorated")
      undecorated = true;
    else if (a == "--quit-after-paint")
      quit_after_paint = true;
    else if (a == "--timeout")
      timeout = std::stoi(next());
    else if (a == "--hold-ms")
      hold_ms = std::stoi(next());
    else if (a == "--rounds")
      rounds = std::stoi(next());
    else if (a == "--hold-file")
      hold_file = next();
    else if (a == "--snapshot")
      snapshot = next();
    else if (a == "--click")
      click = next();
    else {
      std::fprintf(stderr, "unknown argument %s\n", a.c_str());
      return 64;
    }
  }
  if (data_dir.empty()) {
    std::fprintf(stderr, "--data DIR is required\n");
    return 64;
  }

  std::string start =
      folder.empty() ? std::string() : std::filesystem::path(folder).parent_path().string();
  StubBackend backend(
      json{{"name", scenario}, {"folder", folder}, {"start", start}, {"other", other},
           {"rounds", rounds}});
  qelvo::shell::ShellOptions options;
  options.data_dir = data_dir;
  options.decorations = !undecorated;
  // "none": no page at all; the window keeps showing its first frame's background.
  static const qelvo::shell::AssetTable no_page{};
  options.assets = page == "ui"     ? &qelvo::shell::launcher_ui_assets()
                   : page == "none" ? &no_page
                                    : &qelvo::shell::probe_page_assets();
  options.icons = &qelvo::shell::launcher_icon_assets();
  options.console_to_stdout = true;
  options.setup = [&](qelvo::shell::WindowControl&) {
    if (!folder.empty()) answer_picker(folder);
    g_timeout_add_seconds(
        static_cast<guint>(timeout),
        [](gpointer) -> gboolean {
          print_line("TIMEOUT");
          close_main_window();
          return G_SOURCE_REMOVE;
        },
        nullptr);
    g_signal_connect(main_window(), "map-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) -> gboolean {
                       print_line("WINDOW " + window_info().dump());
                       return FALSE;
                     }),
                     nullptr);
  };
  options.on_first_paint = [&] {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
    print_line("PAINT " + std::to_string(ms));
    if (!click.empty()) click_in_page(click);
    if (!snapshot.empty()) {
      // Fonts and the artwork may arrive a little after the first frame.
      g_timeout_add(
          1500,
          [](gpointer data) -> gboolean {
            snapshot_page(*static_cast<std::string*>(data));
            return G_SOURCE_REMOVE;
          },
          &snapshot);
    }
    if (!quit_after_paint) return;
    if (!hold_file.empty()) {
      // Stay until the test has looked at the window and made the file.
      g_timeout_add(
          50,
          [](gpointer data) -> gboolean {
            if (!std::filesystem::exists(*static_cast<std::string*>(data)))
              return G_SOURCE_CONTINUE;
            close_main_window();
            return G_SOURCE_REMOVE;
          },
          &hold_file);
      return;
    }
    g_timeout_add(
        static_cast<guint>(hold_ms),
        [](gpointer) -> gboolean {
          print_line("WINDOW " + window_info().dump());
          close_main_window();
          return G_SOURCE_REMOVE;
        },
        nullptr);
  };

  auto result = qelvo::shell::run_shell(options, backend);
  backend.join();
  if (!result.ok()) {
    std::fprintf(stderr, "failed to run the shell: %s\n", result.error().c_str());
    return 101;
  }
  print_line("EXIT " + std::to_string(result.value()));
  return result.value();
}
