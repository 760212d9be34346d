#include "desktop/shell/shell.hpp"

#include <mutex>
#include <system_error>
#include <vector>

#include "desktop/shell/app_origin.hpp"
#include "desktop/shell/first_frame_theme.hpp"
#include "desktop/shell/shell_window.hpp"
#include "desktop/shell/startup_trace.hpp"
#include "launcher-core/locks/own_folder.hpp"

namespace qelvo::shell {
namespace {

constexpr int kWidth = 940;
constexpr int kHeight = 620;
constexpr int kMinWidth = 760;
constexpr int kMinHeight = 520;

// The back end may keep the control for the life of the process; once the window is gone the
// requests are ignored.
class MainWindowControl final : public WindowControl {
 public:
  explicit MainWindowControl(std::shared_ptr<WindowGate> gate, GtkWidget* window)
      : gate_(std::move(gate)), window_(window) {}

  void set_decorations(bool decorated) override {
    if (on_main_thread()) {
      apply(gate_, window_, decorated);
      return;
    }
    post_to_main([gate = gate_, window = window_, decorated] { apply(gate, window, decorated); });
  }

  void close() override {
    post_to_main([gate = gate_, window = window_] {
      if (gate->open.load()) gtk_window_close(GTK_WINDOW(window));
    });
  }

 private:
  static void apply(const std::shared_ptr<WindowGate>& gate, GtkWidget* window, bool decorated) {
    if (gate->open.load()) gtk_window_set_decorated(GTK_WINDOW(window), decorated ? TRUE : FALSE);
  }

  std::shared_ptr<WindowGate> gate_;
  GtkWidget* window_;
};

// Controls handed out stay valid for the whole process.
MainWindowControl& keep_control(std::shared_ptr<WindowGate> gate, GtkWidget* window) {
  static std::mutex mutex;
  static std::vector<std::unique_ptr<MainWindowControl>> controls;
  std::lock_guard lock(mutex);
  controls.push_back(std::make_unique<MainWindowControl>(std::move(gate), window));
  return *controls.back();
}

void set_icon(GtkWindow* window, const AssetTable* icons) {
  if (icons == nullptr) return;
  std::optional<Asset> png = load_asset(*icons, "/icon.png");
  if (!png) return;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png->bytes.data()),
                              png->bytes.size(), nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    if (GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader))
      gtk_window_set_icon(window, pixbuf);
  } else {
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* shell = static_cast<ShellWindow*>(data);
  shell->gate->open.store(false);
  shell->window = nullptr;
  shell->view = nullptr;
  gtk_main_quit();
}

}  // namespace

Result<int, std::string> run_shell(const ShellOptions& options, Backend& backend) {
  if (options.assets == nullptr) return err(std::string("no page to show"));
  trace_startup("shell-start");
  if (!gtk_init_check(nullptr, nullptr)) return err(std::string("cannot open the display"));
  mark_main_thread();
  trace_startup("gtk-ready");

  // The web view keeps its storage in a folder of the launcher's own, made without following a
  // link, so a link planted there cannot send the page's storage elsewhere.
  const std::filesystem::path storage = options.data_dir / "webview";
  if (auto own = locks::open_own_folder(storage.string()); !own) {
    const platform::WalkError& e = own.error();
    return err("cannot create the web view folder " + storage.string() + ": " +
               (e.kind == platform::WalkError::Kind::Unsafe
                    ? "it is a link or not a folder: " + e.path
                    : e.error.text()));
  }

  ShellWindow shell;
  TracedBackend traced(backend);
  shell.backend = startup_trace_enabled() ? static_cast<Backend*>(&traced) : &backend;
  shell.assets = options.assets;
  shell.data_dir = options.data_dir;
  shell.policy = content_security_policy();
  shell.gate = std::make_shared<WindowGate>();
  shell.events = std::make_shared<EventPump>(shell.gate);
  shell.on_first_paint = [then = options.on_first_paint] {
    trace_startup("first-frame");
    if (then) then();
  };

  g_set_application_name("Velmoran Corvane Launcher");
  shell.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(shell.window);
  gtk_window_set_role(window, "main");
  gtk_window_set_title(window, "Velmoran Corvane");
  gtk_window_set_default_size(window, kWidth, kHeight);
  GdkGeometry geometry{};
  geometry.min_width = kMinWidth;
  geometry.min_height = kMinHeight;
  gtk_window_set_geometry_hints(window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  gtk_window_set_resizable(window, TRUE);
  gtk_window_set_decorated(window, options.decorations ? TRUE : FALSE);
  set_icon(window, options.icons);

  create_web_view(shell, storage.string(), options.console_to_stdout);
  watch_page_process(shell);
  trace_startup("view-created");
  // Until the page paints, the window shows the page's background (--bg in app.css) of the theme
  // the page showed last instead of a white frame.
  const PageTheme theme = read_page_theme(options.data_dir);
  watch_page_theme(shell, options.data_dir, theme);
  GdkRGBA first_frame{};
  gdk_rgba_parse(&first_frame, page_background(theme));
  webkit_web_view_set_background_color(shell.view, &first_frame);
  gtk_widget_override_background_color(shell.window, GTK_STATE_FLAG_NORMAL, &first_frame);
  shell.events->attach(page_view_of(shell.view, shell.events->page()));
  gtk_container_add(GTK_CONTAINER(shell.window), GTK_WIDGET(shell.view));
  g_signal_connect(shell.window, "destroy", G_CALLBACK(on_destroy), &shell);

  backend.set_event_sink(
      [events = shell.events](const std::string& name, const std::string& payload_json) {
        events->push(name, payload_json);
      });
  MainWindowControl& control = keep_control(shell.gate, shell.window);
  backend.set_window_control(&control);
  if (options.setup) options.setup(control);

  gtk_widget_show_all(shell.window);
  gtk_widget_grab_focus(GTK_WIDGET(shell.view));
  trace_startup("window-shown");
  open_page(shell);
  gtk_main();

  shell.gate->open.store(false);
  if (shell.window != nullptr) gtk_widget_destroy(shell.window);
  g_object_unref(shell.content);
  g_object_unref(shell.context);
  return 0;
}

}  // namespace qelvo::shell
