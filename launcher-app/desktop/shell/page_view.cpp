// The event pump's view of a web view: its scripts are evaluated in the view's page.
#include <string>

#include "desktop/shell/shell_window.hpp"
#include "desktop/shell/startup_trace.hpp"

namespace qelvo::shell {
namespace {

class WebViewPage final : public PageView {
 public:
  WebViewPage(WebKitWebView* view, unsigned page) : view_(view), page_(std::to_string(page)) {}

  void evaluate(const std::string& script, std::function<void()> done) override {
    trace_startup("script-sent", page_);
    webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, &WebViewPage::on_evaluated,
                                        new Evaluation{std::move(done), page_});
  }

 private:
  struct Evaluation {
    std::function<void()> done;
    std::string page;
  };

  static void on_evaluated(GObject* source, GAsyncResult* result, gpointer data) {
    auto* evaluation = static_cast<Evaluation*>(data);
    // The outcome does not matter: an event the page cannot take is dropped.
    JSCValue* value =
        webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
    if (value != nullptr) g_object_unref(value);
    trace_startup("script-done", evaluation->page);
    evaluation->done();
    delete evaluation;
  }

  // The window's: the pump sends nothing once the view's page has ended or the window is gone.
  WebKitWebView* view_;
  std::string page_;  // the number of the page the view shows, for the trace
};

}  // namespace

std::shared_ptr<PageView> page_view_of(WebKitWebView* view, unsigned page) {
  return std::make_shared<WebViewPage>(view, page);
}

}  // namespace qelvo::shell
