// Owning handles for what the shell takes from GLib: object references (released with
// g_object_unref), allocated texts (g_free), and texts that may hold a secret (wiped before
// g_free).
#pragma once

#include <glib-object.h>

#include <cstring>
#include <memory>
#include <string_view>

#include "platform/base/secret.hpp"

namespace qelvo::shell {

struct GObjectUnref {
  void operator()(gpointer object) const noexcept {
    if (object != nullptr) g_object_unref(object);
  }
};
// A reference the holder owns; adopt a returned (transfer full) reference only.
template <typename T>
using GObjectRef = std::unique_ptr<T, GObjectUnref>;

struct GFree {
  void operator()(gpointer p) const noexcept { g_free(p); }
};
// A text GLib allocated for the caller (transfer full).
using GChars = std::unique_ptr<char, GFree>;

// A GLib text that may hold a secret: copied into a wiping buffer, then its own bytes are wiped
// and freed. A null text gives an empty buffer.
inline SecretString adopt_secret_chars(char* text) {
  if (text == nullptr) return SecretString();
  const std::size_t size = std::strlen(text);
  SecretString secret(std::string_view(text, size));
  secure_zero(text, size);
  g_free(text);
  return secret;
}

}  // namespace qelvo::shell
