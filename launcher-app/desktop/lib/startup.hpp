// The launcher's start-up without the window: the build's fixed values, the panic log folder, the
// configuration thread and the setup step that builds LauncherRuntime. The launcher program and the
// headless driver share it, so both start exactly alike.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "desktop/runtime/build_runtime.hpp"

namespace qelvo::launcher {

// The generated build constants, as the runtime construction takes them.
runtime::RuntimeBuildValues launcher_build_values();

// <local application data>/com.velmorancorvane.launcher/logs; none when the folder is unknown.
std::optional<std::string> panic_log_folder();

// Runs `build` on a new thread with an 8 MiB stack and waits for it. A thread that cannot be made
// or joined is a panic; a build that fails (throws) is a panic of that thread (recorded through the
// installed panic hook), then one line goes to standard error and the exit code the program must
// end with (101) is returned.
std::optional<int> build_on_large_stack(const std::function<void()>& build);

// The setup step: builds the runtime, or answers the exit code the program must end with. The
// instance lock held elsewhere: its text on standard error with a line feed, exit code 2. The
// hand-over to the recovery updater: exit code 0. Any other failure is a panic ("Failed to setup
// app: error encountered during setup hook: <text>", exit code 101).
Result<std::unique_ptr<runtime::LauncherRuntime>, int> run_setup_step(
    const runtime::RuntimeBuildValues& values);

}  // namespace qelvo::launcher
