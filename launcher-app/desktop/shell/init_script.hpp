// Scripts the shell injects into the page, embedded at build time together with the CSP source
// ('sha256-...') that the content security policy lists for each of them.
#pragma once

#include <string_view>

namespace qelvo::shell {

struct InitScript {
  std::string_view source;
  std::string_view csp_source;  // "'sha256-<base64>'"
};

// The bridge: window.__QELVO__ (core.invoke, event.listen, dialog.open), made at document start.
const InitScript& bridge_init_script();

}  // namespace qelvo::shell
