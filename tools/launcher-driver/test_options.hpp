// What the driver does differently in test builds (test_options.cpp); without QELVO_TEST_HOOKS,
// nothing.
#pragma once

#include <string>

#include "desktop/runtime/build_runtime.hpp"
#include "desktop/runtime/record/runtime.hpp"

namespace qelvo::driver_test_options {

using PrintLine = void (*)(const std::string& line);

#ifdef QELVO_TEST_HOOKS
// With QELVO_DRIVER_BASELINE_CATALOG naming a readable file: its text becomes the compiled
// baseline catalog, for a client whose game is another program than the dev pristine client's.
void apply_build_values(runtime::RuntimeBuildValues& values);
// At the end of the input, with QELVO_DRIVER_REPORT_WATCH_THREADS=1: waits until no game watch
// runs (at most 30 s), then prints {"watchThreads":N}, the watch threads the runtime holds
// unjoined at that moment.
void report_watch_threads(runtime::LauncherRuntime& rt, PrintLine print);
#else
inline void apply_build_values(runtime::RuntimeBuildValues&) {}
inline void report_watch_threads(runtime::LauncherRuntime&, PrintLine) {}
#endif

}  // namespace qelvo::driver_test_options
