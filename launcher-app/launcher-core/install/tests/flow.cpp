#include "flow.hpp"

#include <sys/stat.h>

#include "launcher-core/files/safe_paths.hpp"
#include "launcher-core/install/client_layout.hpp"
#include "launcher-core/install/game_pak_receipt.hpp"
#include "launcher-core/install/install_marker.hpp"
#include "launcher-core/install/install_pass.hpp"
#include "launcher-core/install/managed_targets.hpp"
#include "launcher-core/install/marker_file.hpp"
#include "launcher-core/install/release_bundle.hpp"
#include "launcher-core/install/sparse_apply.hpp"
#include "launcher-core/install/stage_copy.hpp"

namespace qelvo::install::testing {

InstallScene make_scene(const std::string& dir, std::uint32_t seed, std::size_t pak_size) {
  InstallScene s;
  s.root = dir + "/client";
  s.cache = dir + "/cache";
  s.receipt = dir + "/data/game-pak-verification-v1.json";
  ::mkdir((dir + "/data").c_str(), 0755);
  ::mkdir(s.cache.c_str(), 0755);
  make_client_folders(s.root);
  s.files = sample_release_files(seed, pak_size);
  s.release = make_release(s.files);
  write_file(managed_target_path(s.root, TargetId::ClientCompact), s.old_compact);
  write_file(managed_target_path(s.root, TargetId::CryRenderD3d10), s.old_render);
  write_file(managed_target_path(s.root, TargetId::CrySystem), s.old_system);
  write_file(managed_target_path(s.root, TargetId::GamePak), s.files.game_pak.base);
  const std::pair<TargetId, const std::string*> blobs[] = {
      {TargetId::ClientCompact, &s.files.compact},
      {TargetId::CryRenderD3d10, &s.files.render},
      {TargetId::CrySystem, &s.files.system},
      {TargetId::GamePak, &s.files.game_pak.blob}};
  for (const auto& [t, bytes] : blobs) {
    const std::string path = s.cache + "/" + std::string(files::target_id_json(t));
    write_file(path, *bytes);
    s.blobs[t] = VerifiedBlob{path, identity_of(*bytes)};
  }
  return s;
}

namespace {

std::string finish(const InstallScene& s, PreparedTargets& prepared, const std::string& marker_bytes,
                   PlainChecks& checks) {
  auto installed = verify_fixed_targets(s.root, prepared, checks, {});
  if (!installed) return installed.error().text();
  if (auto removed = remove_install_marker(install_marker_path(s.root), marker_bytes); !removed) {
    return removed.error().text();
  }
  VerifiedClient record{s.root, ReleaseBinding::of(s.release), std::move(installed.value()), {}, {}};
  if (auto r = record_game_pak_receipt(record, s.release, s.root, s.receipt, checks); !r) {
    return r.error().text();
  }
  return "";
}

}  // namespace

std::string run_install(const InstallScene& s, PlainChecks& checks) {
  auto layout = open_client_layout(s.root);
  if (!layout) return layout.error().text();
  const std::string& root = layout->root;
  if (auto r = check_sparse_bundle(s.release.artifacts); !r) return r.error().text();
  std::map<TargetId, std::string> blob_paths;
  for (const auto& [t, b] : s.blobs) blob_paths[t] = b.path;
  if (auto r = check_blob_paths_outside_client(blob_paths, root); !r) return r.error().text();
  PreparedTargets prepared;
  for (TargetId t : {TargetId::ClientCompact, TargetId::CryRenderD3d10, TargetId::CrySystem}) {
    auto artifact = find_release_artifact(s.release.artifacts, t);
    auto stage = open_target_stage(root, s.release.manifestSha256, *artifact.value(), s.blobs.at(t),
                                   checks, {});
    if (!stage) return stage.error().text();
    prepared[t] = PreparedTarget{PreparedTarget::Kind::Stage, std::move(stage.value())};
  }
  const auto& pak = *find_release_artifact(s.release.artifacts, TargetId::GamePak).value();
  const std::string pak_stage = managed_stage_path(root, TargetId::GamePak, s.release.manifestSha256);
  auto existing = checks.verify_target_file(TargetId::GamePak, pak_stage, pak.final, {});
  if (!existing) return existing.error().text();
  if (existing->has_value()) {
    prepared[TargetId::GamePak] = PreparedTarget{PreparedTarget::Kind::Stage, std::move(**existing)};
  } else {
    if (auto r = remove_stale_stage(pak_stage); !r) return r.error().text();
    auto rep = read_sparse_representation(pak.representation.base, pak.final, pak.representation.blob,
                                          s.blobs.at(TargetId::GamePak));
    if (!rep) return rep.error().text();
    const std::string game_pak = managed_target_path(root, TargetId::GamePak);
    auto base = files::open_regular_file(game_pak);
    if (!base) return base.error().text();
    auto rebuilt = apply_sparse_game_pak(std::move(rep.value()), std::move(base->fd), game_pak,
                                         pak_stage, pak.final, checks, {});
    if (!rebuilt) return rebuilt.error().text();
    prepared[TargetId::GamePak] = PreparedTarget{PreparedTarget::Kind::Stage, std::move(rebuilt.value())};
  }
  auto marker = write_install_marker(s.release, root);
  if (!marker) return marker.error().text();
  return finish(s, prepared, marker.value(), checks);
}

std::string run_recovery(const InstallScene& s, PlainChecks& checks) {
  auto layout = open_client_layout(s.root);
  if (!layout) return layout.error().text();
  const std::string& root = layout->root;
  const std::string marker_path = install_marker_path(root);
  auto content = files::read_bounded_file(marker_path, kInstallMarkerLimit);
  if (!content) return ClientUpdateError::storage(content.error()).text();
  if (!content->has_value()) return ClientUpdateError::no_unfinished_update(marker_path).text();
  auto parsed = parse_install_marker(**content, root);
  if (!parsed) return parsed.error().text();
  auto expected = build_install_marker(s.release, root);
  if (!expected) return expected.error().text();
  if (!(parsed.value() == expected.value())) {
    return ClientUpdateError::pinned_to_different_release().text();
  }
  PreparedTargets prepared;
  for (const InstallMarkerTarget& t : parsed->targets) {
    auto final_file = checks.verify_target_file(t.targetId, managed_target_path(root, t.targetId), t.final, {});
    if (!final_file) return final_file.error().text();
    if (final_file->has_value()) {
      prepared[t.targetId] = PreparedTarget{PreparedTarget::Kind::Held, std::move(**final_file)};
      continue;
    }
    auto stage = checks.verify_target_file(
        t.targetId, managed_stage_path(root, t.targetId, parsed->manifestSha256), t.final, {});
    if (!stage) return stage.error().text();
    if (!stage->has_value()) return ClientUpdateError::cannot_recover_target(t.targetId).text();
    prepared[t.targetId] = PreparedTarget{PreparedTarget::Kind::Stage, std::move(**stage)};
  }
  return finish(s, prepared, **content, checks);
}

std::string client_state(const InstallScene& s) {
  const std::pair<TargetId, std::pair<std::string, std::string>> files[] = {
      {TargetId::ClientCompact, {s.old_compact, s.files.compact}},
      {TargetId::CryRenderD3d10, {s.old_render, s.files.render}},
      {TargetId::CrySystem, {s.old_system, s.files.system}},
      {TargetId::GamePak, {s.files.game_pak.base, s.files.game_pak.target}}};
  int old_count = 0, new_count = 0;
  std::string odd;
  for (const auto& [t, versions] : files) {
    const std::string now = read_file(managed_target_path(s.root, t));
    if (now == versions.first) {
      ++old_count;
    } else if (now == versions.second) {
      ++new_count;
    } else {
      odd += " " + std::string(files::target_id_json(t)) + "=neither";
    }
  }
  if (old_count == 4) return "old";
  if (new_count == 4) return "new";
  return "mixed(old " + std::to_string(old_count) + ", new " + std::to_string(new_count) + ")" + odd;
}

}  // namespace qelvo::install::testing
