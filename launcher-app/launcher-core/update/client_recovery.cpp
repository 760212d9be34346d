#include "launcher-core/update/client_recovery.hpp"

#include "launcher-core/assessment/receipt.hpp"
#include "launcher-core/assessment/recovery_verification.hpp"
#include "launcher-core/assessment/verification_checks.hpp"
#include "launcher-core/content_v2/fetch.hpp"
#include "launcher-core/files/safe_paths.hpp"
#include "launcher-core/install/client_layout.hpp"
#include "launcher-core/install/game_pak_receipt.hpp"
#include "launcher-core/install/marker_file.hpp"
#include "launcher-core/install/release_bundle.hpp"
#include "platform/base/job.hpp"
#include "platform/os/file_status.hpp"

namespace qelvo::update {
namespace {

using install::ClientUpdateError;
using Kind = RecoveryError::Kind;

Status<ClientUpdateError> client_not_running() {
  if (auto running = locks::find_running_client(); !running) {
    return err(ClientUpdateError::running_client(std::move(running).error()));
  }
  return ok_unit;
}

RecoveryError from_update_error(const ClientUpdateError& e) {
  return RecoveryError::with_text(Kind::ClientUpdate, e.text());
}

}  // namespace

std::string RecoveryError::text() const {
  switch (kind_) {
    case Kind::NoClientSelected:
      return "client recovery is required but no client is selected";
    case Kind::MarkerMissing:
      return "client recovery remains required but its install marker is missing";
    case Kind::PendingMismatch:
      return "the selected client does not match pending recovery cleanup";
    case Kind::ChangedBeforeCleanup:
      return "the selected client changed before recovery cleanup";
    case Kind::ChangedDuringCleanup:
      return "the selected client changed during recovery cleanup";
    case Kind::ChangedBeforeRecovery:
      return "the selected client changed before recovery";
    case Kind::ChangedDuringRecovery:
      return "the selected client changed during recovery";
    case Kind::CleanupPending:
      return "install marker cleanup is still pending at " + files::display_path(detail_);
    case Kind::ClientUpdate:
    case Kind::Content:
    case Kind::LaunchLock:
    case Kind::Worker:
      return detail_;
  }
  return detail_;
}

Result<std::optional<ReadMarker>, ClientUpdateError> read_install_marker_job(
    const std::string& client_root) {
  auto absolute = files::absolute_lexical_path(client_root);
  if (!absolute) return err(ClientUpdateError::storage(absolute.error()));
  auto st = platform::own_status(install::install_marker_path(absolute.value()));
  if (!st) {
    if (st.error().is_not_found()) return std::optional<ReadMarker>{};
    return err(ClientUpdateError::io(st.error()));
  }
  auto layout = install::open_client_layout(client_root);
  if (!layout) return err(std::move(layout).error());
  auto bytes = files::read_bounded_file(install::install_marker_path(layout->root),
                                        install::kInstallMarkerLimit);
  if (!bytes) return err(ClientUpdateError::storage(bytes.error()));
  if (!bytes->has_value()) return std::optional<ReadMarker>{};
  auto marker = install::parse_install_marker(**bytes, layout->root);
  if (!marker) return err(std::move(marker).error());
  return std::optional<ReadMarker>(ReadMarker{std::move(marker.value()), std::move(**bytes)});
}

Status<ClientUpdateError> find_install_marker_job(const std::string& client_root,
                                                  locks::LockFileGuard launch_lock) {
  if (auto r = client_not_running(); !r) return r;
  auto layout = install::open_client_layout(client_root);
  if (!layout) return err(std::move(layout).error());
  const std::string marker_path = install::install_marker_path(layout->root);
  for (int look = 0; look < 2; ++look) {
    auto present = install::install_marker_present(layout->root);
    if (!present) return err(std::move(present).error());
    if (present.value()) return err(ClientUpdateError::unfinished_update_exists(marker_path));
  }
  if (auto r = client_not_running(); !r) return r;
  launch_lock.release();
  return ok_unit;
}

Result<InstallRecoveryResult, ClientUpdateError> verify_install_job(
    const content_v2::VerifiedRelease& release, const std::string& client_root,
    locks::LockFileGuard launch_lock, const std::string& receipt_path,
    const install::ProgressSink& progress) {
  auto layout = install::open_client_layout(client_root);
  if (!layout) return err(std::move(layout).error());
  const std::string& root = layout->root;
  if (auto r = install::check_sparse_bundle(release.artifacts); !r) return err(std::move(r).error());
  const std::string marker_path = install::install_marker_path(root);
  auto bytes = files::read_bounded_file(marker_path, install::kInstallMarkerLimit);
  if (!bytes) return err(ClientUpdateError::storage(bytes.error()));
  if (!bytes->has_value()) return err(ClientUpdateError::no_unfinished_update(marker_path));
  auto parsed = install::parse_install_marker(**bytes, root);
  if (!parsed) return err(std::move(parsed).error());
  auto expected = install::build_install_marker(release, root);
  if (!expected) return err(std::move(expected).error());
  if (!(parsed.value() == expected.value())) {
    return err(ClientUpdateError::pinned_to_different_release());
  }
  if (auto r = client_not_running(); !r) return err(std::move(r).error());
  auto verified = assessment::verify_managed_targets(root, parsed.value(), progress);
  if (!verified) {
    return err(ClientUpdateError::stopped_after_install_began(marker_path, verified.error().text()));
  }
  InstallRecoveryResult result{marker_path, false};
  if (!install::remove_install_marker(marker_path, **bytes)) result.cleanup_pending = true;
  launch_lock.release();

  install::TargetChecks& checks = assessment::verification_checks();
  const install::VerifiedClient record{root, install::ReleaseBinding::of(release),
                                       std::move(verified.value()), {}, {}};
  if (!install::record_game_pak_receipt(record, release, root, receipt_path, checks)) {
    (void)assessment::discard_file(receipt_path);
  }
  return result;
}

Status<RecoveryError> recover_client(RuntimeHost& host, const UpdateEnvironment& env) {
  // 1. What the run starts from.
  ClientSelection start;
  bool was_required = false;
  std::optional<PendingRecovery> pending;
  host.with_state([&](StateView& s) {
    start = s.selection();
    was_required = s.recovery_required();
    pending = s.pending_recovery();
    return StateEffect::None;
  });
  const auto require_and_emit = [&host] {
    host.with_state([](StateView& s) {
      s.require_client_recovery();
      return StateEffect::Emit;
    });
  };
  const auto still_selected = [&start](StateView& s) {
    return session::selection_still_matches(start, s.selection());
  };

  // 2. No client.
  if (!start.client_root) {
    if (was_required || pending) return err(RecoveryError::of(Kind::NoClientSelected));
    return ok_unit;
  }
  const std::string root = *start.client_root;

  // 3. The marker.
  auto read = run_job([&] { return read_install_marker_job(root); });
  if (!read || !read.value()) {
    require_and_emit();
    if (!read) return err(RecoveryError::with_text(Kind::Worker, read.error().description));
    return err(from_update_error(read.value().error()));
  }
  std::optional<ReadMarker> marker = std::move(read.value().value());

  if (!marker) {
    // 4. No marker: nothing to do, a missing marker, or the clean-up of a pending record.
    if (!pending) {
      if (was_required) {
        require_and_emit();
        return err(RecoveryError::of(Kind::MarkerMissing));
      }
      return ok_unit;
    }
    if (!pending_matches_selection(*pending, start)) {
      require_and_emit();
      return err(RecoveryError::of(Kind::PendingMismatch));
    }
    // 5. The clean-up begins only for the same selection and the same record.
    bool began = false;
    host.with_state([&](StateView& s) {
      auto now = s.pending_recovery();
      if (!still_selected(s) || !now || !same_pending_recovery(*now, *pending)) {
        s.require_client_recovery();
        return StateEffect::None;
      }
      s.begin_client_recovery();
      began = true;
      return StateEffect::Emit;
    });
    if (!began) return err(RecoveryError::of(Kind::ChangedBeforeCleanup));
    // 6. launch.lock, 7. the marker is really gone.
    auto lock = locks::take_launch_lock(env.data_dir);
    if (!lock) {
      require_and_emit();
      return err(RecoveryError::with_text(Kind::LaunchLock, lock.error().text()));
    }
    auto found = run_job([&] { return find_install_marker_job(root, std::move(lock.value())); });
    if (!found || !found.value()) {
      require_and_emit();
      if (!found) return err(RecoveryError::with_text(Kind::Worker, found.error().description));
      return err(from_update_error(found.value().error()));
    }
    // 8. The record ends.
    bool ended = false;
    host.with_state([&](StateView& s) {
      auto now = s.pending_recovery();
      if (!still_selected(s) || !now || !same_pending_recovery(*now, *pending)) {
        s.require_client_recovery();
        return StateEffect::None;
      }
      s.set_pending_recovery(std::nullopt);
      s.end_client_recovery();
      ended = true;
      return StateEffect::Emit;
    });
    if (!ended) return err(RecoveryError::of(Kind::ChangedDuringCleanup));
    return ok_unit;
  }

  // 9. A marker was read: the recovery begins for the same selection only.
  bool began = false;
  host.with_state([&](StateView& s) {
    if (!still_selected(s)) {
      s.require_client_recovery();
      return StateEffect::Emit;
    }
    s.begin_client_recovery();
    began = true;
    return StateEffect::Emit;
  });
  if (!began) return err(RecoveryError::of(Kind::ChangedBeforeRecovery));

  // 10 to 12: the marker's release, launch.lock, the verification.
  std::optional<RecoveryError> failure;
  std::optional<InstallRecoveryResult> result;
  auto release = run_job([&] {
    return content_v2::load_recovery_release_job(env.pin_path, *env.trust_key,
                                                 marker->marker.sequence,
                                                 marker->marker.manifestSha256, env.platform,
                                                 env.catalog_text);
  });
  if (!release) {
    failure = RecoveryError::with_text(Kind::Worker, release.error().description);
  } else if (!release.value()) {
    failure = RecoveryError::with_text(Kind::Content, release.value().error().text());
  } else {
    auto lock = locks::take_launch_lock(env.data_dir);
    if (!lock) {
      failure = RecoveryError::with_text(Kind::LaunchLock, lock.error().text());
    } else {
      const install::ProgressSink progress = host.verification_pass(std::nullopt);
      auto verified = run_job([&] {
        return verify_install_job(release.value().value(), root, std::move(lock.value()),
                                  env.receipt_path, progress);
      });
      if (!verified) {
        failure = RecoveryError::with_text(Kind::Worker, verified.error().description);
      } else if (!verified.value()) {
        failure = from_update_error(verified.value().error());
      } else {
        result = std::move(verified.value().value());
      }
    }
  }

  // 13. The outcome settles the state.
  host.with_state([&](StateView& s) {
    if (!still_selected(s) || failure) {
      s.require_client_recovery();
    } else if (result->cleanup_pending) {
      s.set_pending_recovery(PendingRecovery{root, start.generation});
      s.require_client_recovery();
    } else {
      s.set_pending_recovery(std::nullopt);
      s.end_client_recovery();
    }
    return StateEffect::Emit;
  });

  // 14. The result.
  if (failure) return err(std::move(*failure));
  if (result->cleanup_pending) return err(RecoveryError::cleanup_pending(result->marker_path));
  bool selected = false;
  host.with_state([&](StateView& s) {
    selected = still_selected(s);
    return StateEffect::None;
  });
  if (!selected) return err(RecoveryError::of(Kind::ChangedDuringRecovery));
  return ok_unit;
}

}  // namespace qelvo::update
