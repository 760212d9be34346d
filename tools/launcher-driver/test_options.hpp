// What the driver does differently in test builds (test_options.cpp); without QELVO_TEST_HOOKS,
// nothing.
#pragma once

#include <string>

#include "desktop/runtime/record/runtime.hpp"

namespace qelvo::driver_test_options {

using PrintLine = void (*)(const std::string& line);

#ifdef QELVO_TEST_HOOKS
// At the end of the input, with QELVO_DRIVER_REPORT_WATCH_THREADS=1: waits until no game watch
// runs (at most 30 s), then prints {"watchThreads":N}, the watch threads the runtime holds
// unjoined at that moment.
void report_watch_threads(runtime::LauncherRuntime& rt, PrintLine print);
#else
inline void report_watch_threads(runtime::LauncherRuntime&, PrintLine) {}
#endif

}  // namespace qelvo::driver_test_options
