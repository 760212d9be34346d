// The general route: every target identified against its acceptable identities, then graded.
#include <algorithm>
#include <array>
#include <vector>

#include "launcher-core/assessment/compare_steps.hpp"
#include "launcher-core/assessment/release_target_check.hpp"
#include "launcher-core/assessment/repair_route.hpp"
#include "launcher-core/content_v2/catalog.hpp"
#include "launcher-core/install/client_layout.hpp"
#include "launcher-core/install/managed_targets.hpp"
#include "launcher-core/install/marker_file.hpp"
#include "launcher-core/install/release_bundle.hpp"
#include "launcher-core/install/repair_location.hpp"

namespace qelvo::assessment::compare_steps {
namespace {

using content_v2::Artifact;
using install::ClientUpdateError;

enum class TargetState { Unmatched, AtFinal, AtBase, AtDirectBase };

// The acceptable identities of one target, each with the state a match with it means.
struct Candidates {
  std::vector<FileIdentity> identities;
  std::vector<TargetState> states;
  // The release leaves the file at its base (final and base are the same identity).
  bool final_is_base = false;

  void add(const FileIdentity& identity, TargetState state) {
    identities.push_back(identity);
    states.push_back(state);
  }
};

Result<Candidates, ClientUpdateError> candidates_for(const content_v2::VerifiedRelease& release,
                                                     const Artifact& artifact,
                                                     const FileIdentity& render_base,
                                                     const FileIdentity& system_base) {
  Candidates c;
  c.add(artifact.final, TargetState::AtFinal);
  std::optional<FileIdentity> base;
  switch (artifact.targetId) {
    case TargetId::ClientCompact:
      break;
    case TargetId::CryRenderD3d10:
      base = render_base;
      break;
    case TargetId::CrySystem:
      base = system_base;
      break;
    case TargetId::GamePak:
      if (artifact.representation.kind != content_v2::RepresentationKind::SparseV1) {
        return err(ClientUpdateError::wrong_delivery_method(TargetId::GamePak));
      }
      base = artifact.representation.base;
      break;
  }
  if (base) {
    if (file_identity_eq(*base, artifact.final)) {
      c.final_is_base = true;
    } else {
      c.add(*base, TargetState::AtBase);
    }
  }
  if (artifact.targetId == TargetId::GamePak) {
    for (const auto& update : release.directGamePakUpdates) {
      if (find_direct_update(release, update.base) == &update) {
        c.add(update.base, TargetState::AtDirectBase);
      }
    }
  }
  return c;
}

struct Identified {
  std::array<TargetState, 4> states{TargetState::Unmatched, TargetState::Unmatched,
                                    TargetState::Unmatched, TargetState::Unmatched};
  std::array<bool, 4> final_is_base{};
  TargetState of(TargetId t) const { return states[static_cast<std::size_t>(t)]; }
  // At its base, or at a final that is its base.
  bool at_base(TargetId t) const {
    const auto i = static_cast<std::size_t>(t);
    return states[i] == TargetState::AtBase ||
           (states[i] == TargetState::AtFinal && final_is_base[i]);
  }
  bool at_final_or_base(TargetId t) const {
    return of(t) == TargetState::AtFinal || of(t) == TargetState::AtBase;
  }
};

// Every target identified in TargetId order; matched files join `held`.
Status<ClientAssessmentError> identify_targets(const content_v2::VerifiedRelease& required,
                                               const ClientLocation& location,
                                               const std::string& root,
                                               const FileIdentity& render_base,
                                               const FileIdentity& system_base,
                                               const install::ProgressSink& progress,
                                               install::VerifiedTargets& held, Identified& out) {
  if (auto bundle = install::check_sparse_bundle(required.artifacts); !bundle) {
    return err(ClientAssessmentError::client_update(std::move(bundle).error()));
  }
  for (TargetId t : install::kTargetIds) {
    auto artifact = install::find_release_artifact(required.artifacts, t);
    if (!artifact) return err(ClientAssessmentError::client_update(std::move(artifact).error()));
    auto candidates = candidates_for(required, **artifact, render_base, system_base);
    if (!candidates) return err(ClientAssessmentError::client_update(std::move(candidates).error()));
    auto match = check_target_against_release(required, root, location.receipt_path, t,
                                              install::managed_target_path(root, t),
                                              candidates->identities, progress);
    if (!match) return err(ClientAssessmentError::client_update(std::move(match).error()));
    const auto i = static_cast<std::size_t>(t);
    out.final_is_base[i] = candidates->final_is_base;
    if (match->matched()) {
      out.states[i] = candidates->states[match->candidate];
      held.emplace(t, std::move(*match->file));
    }
  }
  return ok_unit;
}

Result<AssessmentVerdict, ClientAssessmentError> repair_step_error(
    install::TargetPreparationError e) {
  return err(ClientAssessmentError::target_preparation(std::move(e)));
}

// The decision table; the repair-source step of the chosen row runs here.
Result<AssessmentVerdict, ClientAssessmentError> decide(const Identified& id,
                                                        const content_v2::VerifiedRelease& required,
                                                        const ClientLocation& location,
                                                        const std::string& root,
                                                        const install::ProgressSink& progress) {
  using V = AssessmentVerdict;
  const auto inspect = [&]() { return install::inspect_repair_source(root, location.repair_source_base); };
  const auto check_paths = [&]() {
    return install::check_repair_source_paths(root, location.repair_source_base);
  };
  if (std::all_of(install::kTargetIds.begin(), install::kTargetIds.end(),
                  [&](TargetId t) { return id.of(t) == TargetState::AtFinal; })) {
    return V::Ready;
  }
  const TargetState game = id.of(TargetId::GamePak);
  if (id.at_base(TargetId::CryRenderD3d10) && id.at_base(TargetId::CrySystem) &&
      game == TargetState::AtBase) {
    if (auto r = inspect(); !r) return repair_step_error(std::move(r).error());
    return V::UpdateAvailable;
  }
  if (game == TargetState::AtBase) {
    if (auto r = inspect(); !r) return repair_step_error(std::move(r).error());
    return V::RepairAvailable;
  }
  if (game == TargetState::AtDirectBase) {
    if (auto r = check_paths(); !r) return repair_step_error(std::move(r).error());
    return id.at_final_or_base(TargetId::CryRenderD3d10) && id.at_final_or_base(TargetId::CrySystem)
               ? V::UpdateAvailable
               : V::RepairAvailable;
  }
  if (game == TargetState::AtFinal) {
    if (auto r = check_paths(); !r) return repair_step_error(std::move(r).error());
    return V::RepairAvailable;
  }
  auto route = check_repair_route(required, root, location.repair_source_base, progress);
  if (!route) return repair_step_error(std::move(route).error());
  return *route ? V::RepairAvailable : V::UnsupportedFiles;
}

}  // namespace

Result<ClientAssessment, ClientAssessmentError> compare_general(
    const content_v2::VerifiedRelease& required, const ClientLocation& location,
    std::string_view catalog_text, const install::ProgressSink& progress) {
  auto render_base =
      content_v2::catalog_target(catalog_text, content_v2::CatalogTargetKind::CryRenderD3d10);
  if (!render_base) return err(ClientAssessmentError::content(std::move(render_base).error()));
  auto system_base =
      content_v2::catalog_target(catalog_text, content_v2::CatalogTargetKind::CrySystem);
  if (!system_base) return err(ClientAssessmentError::content(std::move(system_base).error()));

  if (auto running = running_client_error()) return err(std::move(*running));
  auto layout = install::open_client_layout(location.client_root);
  if (!layout) return err(ClientAssessmentError::client_update(std::move(layout).error()));
  const std::string root = layout->root;
  if (auto none = install::ensure_no_install_marker(root); !none) {
    return err(ClientAssessmentError::from_unfinished_install(std::move(none).error()));
  }

  install::VerifiedTargets held;
  Identified identified;
  Result<AssessmentVerdict, ClientAssessmentError> decided = AssessmentVerdict::UnsupportedFiles;
  if (auto found = identify_targets(required, location, root, *render_base, *system_base, progress,
                                    held, identified);
      !found) {
    decided = err(std::move(found).error());
  } else {
    decided = decide(identified, required, location, root, progress);
  }

  if (auto refused = guard_error(root)) return err(std::move(*refused));
  if (!decided || *decided == AssessmentVerdict::UnsupportedFiles) {
    if (auto refused = guard_error(root)) return err(std::move(*refused));
    if (!decided) return err(std::move(decided).error());
    return plan_from_held(required, *decided, std::move(held));
  }
  if (auto unchanged = recheck_held_targets(held); !unchanged) {
    if (auto refused = guard_error(root)) return err(std::move(*refused));
    return err(ClientAssessmentError::client_update(std::move(unchanged).error()));
  }
  if (auto refused = guard_error(root)) return err(std::move(*refused));
  return plan_from_held(required, *decided, std::move(held));
}

}  // namespace qelvo::assessment::compare_steps
