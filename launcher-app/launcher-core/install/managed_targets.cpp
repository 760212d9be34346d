#include "launcher-core/install/managed_targets.hpp"

#include <array>

#include "launcher-core/files/safe_paths.hpp"

namespace qelvo::install {
namespace {

std::size_t index(TargetId t) { return static_cast<std::size_t>(t); }

}  // namespace

std::string_view target_file_name(TargetId t) {
  static constexpr std::array<std::string_view, 4> kNames{"compact.sqlite3", "cryrenderd3d10.dll",
                                                          "crysystem.dll", "game_pak"};
  return kNames[index(t)];
}

std::string_view target_parent_directory(TargetId t) {
  static constexpr std::array<std::string_view, 4> kParents{"game/db", "bin32", "bin32", ""};
  return kParents[index(t)];
}

std::string_view target_progress_id(TargetId t) {
  static constexpr std::array<std::string_view, 4> kIds{
      "install-client-compact", "install-cry-render-d3d10", "install-cry-system",
      "install-game-pak"};
  return kIds[index(t)];
}

std::string managed_target_path(const std::string& root, TargetId t) {
  return files::join_path(root, std::string(files::target_relative_path(t)));
}

std::string managed_stage_name(TargetId t, std::string_view manifest_sha256) {
  std::string name = ".";
  name += target_file_name(t);
  name += ".qelvo-v2-";
  name += manifest_sha256;
  name += "-stage";
  return name;
}

std::string managed_stage_path(const std::string& root, TargetId t,
                               std::string_view manifest_sha256) {
  const std::string_view parent = target_parent_directory(t);
  const std::string dir = parent.empty() ? root : files::join_path(root, std::string(parent));
  return files::join_path(dir, managed_stage_name(t, manifest_sha256));
}

}  // namespace qelvo::install
