// The one GLib main context on which every keyring call of this module runs, and the wait for an
// asynchronous libsecret call on it.
//
// libsecret and GDBus attach their work to the thread-default main context of the moment a call is
// started or a proxy is made: the completion of each call, every signal later delivered to a proxy
// (the process's cached Secret Service, each item, each prompt), and the clean-up GDBus queues
// when a proxy is released and unsubscribes its signals. All of it is made here, on this module's
// context, and the context is iterated at every keyring call:
//   - the context lives as long as the process (it is never released), so a subscription made on
//     it can always queue its clean-up there;
//   - one thread at a time runs on it (a context has one owner): `on_keyring_context` holds the
//     module's keyring mutex for the whole call; it is the innermost lock (no lock of the
//     launcher's is taken while it is held);
//   - the call's own objects (items, values, the service reference, results) are released before
//     the call ends, and the context is then iterated until nothing on it is ready, so what their
//     release queued has run before the mutex is let go. What GDBus attaches after that (a signal
//     for the cached service) waits on the context for the next keyring call, which runs it.
// Nothing here adds a time limit: a call waits as long as libsecret's asynchronous call takes,
// which ends with the D-Bus time-out of each of its requests when the service does not answer.
#pragma once

#include <gio/gio.h>

#include <mutex>

namespace qelvo::session {

class KeyringScope;

// Runs `body(scope)` with the keyring context pushed as this thread's thread-default context and
// the keyring mutex held; `body` releases its GLib objects before it returns. Answers what `body`
// answers.
template <typename Body>
auto on_keyring_context(Body&& body);

// Held while one keyring call runs; made only by on_keyring_context.
class KeyringScope {
 public:
  ~KeyringScope();
  KeyringScope(const KeyringScope&) = delete;
  KeyringScope& operator=(const KeyringScope&) = delete;

 private:
  template <typename Body>
  friend auto on_keyring_context(Body&& body);
  KeyringScope();
  std::unique_lock<std::mutex> lock_;
};

// The completion of one asynchronous call started inside a scope with callback() and data().
class AsyncCompletion {
 public:
  explicit AsyncCompletion(const KeyringScope&) {}
  ~AsyncCompletion();
  AsyncCompletion(const AsyncCompletion&) = delete;
  AsyncCompletion& operator=(const AsyncCompletion&) = delete;

  GAsyncReadyCallback callback() const { return &AsyncCompletion::complete; }
  gpointer data() { return this; }
  // Iterates the keyring context until the call has completed; answers its result, which this
  // object owns.
  GAsyncResult* wait();

 private:
  static void complete(GObject* source, GAsyncResult* result, gpointer self);
  GAsyncResult* result_ = nullptr;
};

template <typename Body>
auto on_keyring_context(Body&& body) {
  KeyringScope scope;
  return body(scope);
}

}  // namespace qelvo::session
