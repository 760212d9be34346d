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
// or joined is a panic; a build that fails (throws) ends the process with exit code 101 after one
// line on standard error.
void build_on_large_stack(const std::function<void()>& build);

// The setup step: builds the runtime. A failure whose text holds "already running" is written to
// standard error with a line feed and ends the process with exit code 2; any other failure is a
// panic ("Failed to setup app: error encountered during setup hook: <text>", exit code 101).
std::unique_ptr<runtime::LauncherRuntime> run_setup_step(const runtime::RuntimeBuildValues& values);

}  // namespace qelvo::launcher
