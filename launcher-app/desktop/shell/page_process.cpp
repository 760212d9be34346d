// The end of the page's process: recorded in the error log, then the page is loaded again in a new
// process, or, when the page keeps dying, a native message takes the view's place.
#include <string>

#include "desktop/shell/app_origin.hpp"
#include "desktop/shell/hook_points.hpp"
#include "desktop/shell/shell_window.hpp"
#include "desktop/shell/startup_trace.hpp"
#include "launcher-core/errorlog/error_log.hpp"

namespace qelvo::shell {
namespace {

PageEndReason reason_of(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
      return PageEndReason::MemoryLimit;
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
      return PageEndReason::EndedByLauncher;
    default:
      return PageEndReason::Crashed;
  }
}

void on_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data);

// Takes the dead view out of the window (the window held its only reference, so it goes). The
// event pump let go of it when its page ended.
void remove_view(ShellWindow& shell) {
  GtkWidget* view = GTK_WIDGET(shell.view);
  shell.view = nullptr;
  gtk_container_remove(GTK_CONTAINER(shell.window), view);
}

// A new view in the dead one's place, with its first-frame colour, showing the page again.
void replace_view(ShellWindow& shell) {
  GdkRGBA background{};
  webkit_web_view_get_background_color(shell.view, &background);
  remove_view(shell);
  create_view(shell);
  webkit_web_view_set_background_color(shell.view, &background);
  watch_page_process(shell);
  shell.events->attach(page_view_of(shell.view, shell.events->page()));
  gtk_container_add(GTK_CONTAINER(shell.window), GTK_WIDGET(shell.view));
  gtk_widget_show(GTK_WIDGET(shell.view));
  gtk_widget_grab_focus(GTK_WIDGET(shell.view));
  open_page(shell);
}

// A selectable text says what happened and where the error log is, in place of the view. The
// window stays until the player closes it.
void show_page_failure(ShellWindow& shell) {
  remove_view(shell);
  shell.events->attach(nullptr);
  gtk_widget_override_background_color(shell.window, GTK_STATE_FLAG_NORMAL, nullptr);
  const std::string text = page_failure_text(errorlog::error_log_path(shell.data_dir.string()));
  GtkWidget* label = gtk_label_new(text.c_str());
  gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
  gtk_label_set_max_width_chars(GTK_LABEL(label), 60);
  gtk_label_set_justify(GTK_LABEL(label), GTK_JUSTIFY_CENTER);
  gtk_label_set_selectable(GTK_LABEL(label), TRUE);
  gtk_widget_set_margin_start(label, 32);
  gtk_widget_set_margin_end(label, 32);
  gtk_container_add(GTK_CONTAINER(shell.window), label);
  gtk_widget_show(label);
}

void on_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto* shell = static_cast<ShellWindow*>(data);
  // From here on nothing is sent to the dead view: what its page was owed is released without
  // touching it, and what comes next waits for the new view.
  trace_startup("page-ended", std::to_string(shell->events->page()));
  shell->events->page_ended();
  hook_points::release_held_answers(*shell->events);
  const auto now = std::chrono::steady_clock::now();
  errorlog::append_error_log(
      shell->data_dir.string(), kPageEndLogContext,
      page_end_message(reason_of(reason), std::chrono::duration_cast<std::chrono::milliseconds>(
                                              now - shell->opened_at)));
  const bool again = shell->page_ends.load_again_after_end(now);
  // Not inside the view's own signal: the view may go.
  post_to_main([shell, gate = shell->gate, again] {
    if (!gate->open.load() || shell->view == nullptr) return;
    if (again) {
      replace_view(*shell);
    } else {
      show_page_failure(*shell);
    }
  });
}

}  // namespace

void open_page(ShellWindow& shell) {
  shell.opened_at = std::chrono::steady_clock::now();
  const std::string uri(shell.start_asked ? kReloadUri : kStartUri);
  webkit_web_view_load_uri(shell.view, uri.c_str());
}

void watch_page_process(ShellWindow& shell) {
  g_signal_connect(shell.view, "web-process-terminated", G_CALLBACK(on_terminated), &shell);
}

}  // namespace qelvo::shell
