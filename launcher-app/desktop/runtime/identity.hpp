// The launcher's fixed identity.
#pragma once

namespace qelvo::runtime {

inline constexpr char kProductName[] = "Velmoran Corvane Launcher";
inline constexpr char kLauncherVersion[] = "0.3.20";
inline constexpr char kAppIdentifier[] = "com.velmorancorvane.launcher";
inline constexpr char kPackageName[] = "qelvo-launcher";
// The fixed folder name of the runtime directory (instance.lock, launch.lock) and of the log
// folder.
inline constexpr char kRuntimeFolderName[] = "com.velmorancorvane.launcher";
// The one text that makes start-up end with exit code 2.
inline constexpr char kAlreadyRunningText[] = "Velmoran Corvane Launcher is already running";

}  // namespace qelvo::runtime
