#include "launcher-core/session/keyring_context.hpp"

namespace qelvo::session {
namespace {

// Iterations that settle the context after a call; each one runs every source ready at the highest
// ready priority. A call leaves a handful of clean-ups behind.
constexpr int kSettleIterations = 1000;

std::mutex& keyring_mutex() {
  static std::mutex mutex;
  return mutex;
}

GMainContext* keyring_context() {
  static GMainContext* const context = g_main_context_new();
  return context;
}

}  // namespace

KeyringScope::KeyringScope() : lock_(keyring_mutex()) {
  g_main_context_push_thread_default(keyring_context());
}

KeyringScope::~KeyringScope() {
  GMainContext* context = keyring_context();
  for (int i = 0; i < kSettleIterations && g_main_context_iteration(context, FALSE); ++i) {
  }
  g_main_context_pop_thread_default(context);
}

AsyncCompletion::~AsyncCompletion() {
  if (result_) g_object_unref(result_);
}

GAsyncResult* AsyncCompletion::wait() {
  while (!result_) g_main_context_iteration(keyring_context(), TRUE);
  return result_;
}

void AsyncCompletion::complete(GObject*, GAsyncResult* result, gpointer self) {
  static_cast<AsyncCompletion*>(self)->result_ = G_ASYNC_RESULT(g_object_ref(result));
}

}  // namespace qelvo::session
