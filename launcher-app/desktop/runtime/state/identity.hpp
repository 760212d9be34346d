// The launcher's fixed identity.
#pragma once

#include "launcher_version.hpp"

namespace qelvo::runtime {

inline constexpr char kProductName[] = "Velmoran Corvane Launcher";
inline constexpr auto& kLauncherVersion = build_values::kLauncherVersion;
inline constexpr char kAppIdentifier[] = "com.velmorancorvane.launcher";
inline constexpr char kPackageName[] = "qelvo-launcher";
// The fixed folder name of the runtime directory (instance.lock, launch.lock) and of the log
// folder.
inline constexpr char kRuntimeFolderName[] = "com.velmorancorvane.launcher";
// The one text that makes start-up end with exit code 2.
inline constexpr char kAlreadyRunningText[] = "Velmoran Corvane Launcher is already running";

}  // namespace qelvo::runtime
