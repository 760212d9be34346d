#include "launcher-core/update/managed_update.hpp"

#include <limits>
#include <map>
#include <optional>

#include "launcher-core/assessment/jobs.hpp"
#include "launcher-core/assessment/scan.hpp"
#include "launcher-core/assessment/verification_checks.hpp"
#include "launcher-core/errorlog/error_log.hpp"
#include "launcher-core/launch/client_executable.hpp"
#include "launcher-core/update/blob_download.hpp"
#include "launcher-core/update/client_recovery.hpp"
#include "launcher-core/update/hook_points.hpp"
#include "launcher-core/update/target_preparation.hpp"
#include "platform/base/job.hpp"
#include "platform/os/fault_injection.hpp"

namespace qelvo::update {
namespace {

using Kind = ManagedUpdateError::Kind;
using assessment::AssessmentVerdict;

constexpr char kSessionExpiredText[] = "session expired; sign in again";

Err<ManagedUpdateError> fail(Kind kind) { return err(ManagedUpdateError::of(kind)); }
Err<ManagedUpdateError> fail(Kind kind, std::string text) {
  return err(ManagedUpdateError::with_text(kind, std::move(text)));
}

// The rejected session: the held token cleared, signed out, the retained session forgotten.
std::string session_rejected(RuntimeHost& host) {
  host.with_state([](StateView& s) {
    s.clear_held_access_token();
    s.reset_to_signed_out();
    return StateEffect::None;
  });
  if (auto failed = host.forget_retained_session()) return *failed;
  return kSessionExpiredText;
}

class Run {
 public:
  Run(RuntimeHost& host, const UpdateEnvironment& env) : host_(host), env_(env) {}

  Result<ManagedUpdateSuccess, ManagedUpdateError> go();

 private:
  // Under the state mutex: whether the selection is still the run's; when not, `otherwise` is
  // applied (without a snapshot).
  bool still_selected(void (StateView::*otherwise)()) {
    bool same = false;
    host_.with_state([&](StateView& s) {
      same = session::selection_still_matches(run_, s.selection());
      if (!same) (s.*otherwise)();
      return StateEffect::None;
    });
    return same;
  }
  // Under the state mutex: when the selection is still the run's, the assessment's verdict is
  // applied (with a snapshot); otherwise the contract is cleared. Whether it was applied.
  bool apply_assessment_if_selected(const content_v2::VerifiedRelease& release,
                                    AssessmentVerdict verdict) {
    bool selected = false;
    host_.with_state([&](StateView& s) {
      selected = session::selection_still_matches(run_, s.selection());
      if (!selected) {
        s.clear_client_contract();
        return StateEffect::None;
      }
      s.apply_assessment(release, verdict);
      return StateEffect::Snapshot;
    });
    return selected;
  }
  void apply(void (StateView::*transition)()) {
    host_.with_state([&](StateView& s) {
      (s.*transition)();
      return StateEffect::None;
    });
  }
  content_v2::ContentFetchContext fetch_context() const {
    return content_v2::ContentFetchContext{*env_.api, *env_.trust_key, env_.pin_path,
                                           env_.catalog_text, env_.platform};
  }
  assessment::AssessmentEnvironment assessment_env() const {
    return assessment::assessment_environment(*env_.trust_key, env_.catalog_text, env_.data_dir);
  }
  Result<ManagedUpdateSuccess, ManagedUpdateError> final_verification(bool is_repair);

  RuntimeHost& host_;
  const UpdateEnvironment& env_;
  ClientSelection run_;
  std::string client_path_;  // the verified client folder
};

Result<ManagedUpdateSuccess, ManagedUpdateError> Run::go() {
  // Phase 1: recovery and guards.
  if (auto recovered = recover_client(host_, env_); !recovered) {
    return fail(Kind::Recovery, recovered.error().text());
  }
  std::optional<Kind> refused;
  std::string username;
  host_.with_state([&](StateView& s) {
    if (s.password_reset_required()) {
      refused = Kind::PasswordResetRequired;
    } else if (s.activity_set()) {
      refused = Kind::ClientOperationActive;
    } else {
      run_ = s.selection();
      const auto name = s.username();
      if (!run_.client_root) {
        refused = Kind::NoClientRoot;
      } else if (!name) {
        refused = Kind::NotSignedIn;
      } else {
        username = *name;
      }
    }
    return StateEffect::None;
  });
  if (refused) return fail(*refused);

  {
    auto executable = launch::verify_client_executable(*run_.client_root, env_.catalog_text);
    if (!executable) {
      apply(&StateView::clear_client_contract);
      return fail(Kind::Launch, executable.error().text());
    }
    client_path_ = executable->client_folder;
  }

  bool began = false;
  host_.with_state([&](StateView& s) {
    if (!session::selection_still_matches(run_, s.selection())) {
      s.clear_client_contract();
      return StateEffect::None;
    }
    s.begin_session_check(username);
    began = true;
    return StateEffect::Emit;
  });
  if (!began) return fail(Kind::ChangedBeforeVerification);
  host_.start_managed_progress();
  host_.managed_operation_progress(ManagedStage::VerifyBefore, "client-compact", "client-compact",
                                   0, 1);

  // Phase 2: session and signed release.
  auto token = host_.refresh_session();
  if (!token) return fail(Kind::Session, std::move(token).error());
  auto release = content_v2::fetch_signed_manifest(fetch_context(), token.value());
  if (!release) {
    return fail(Kind::Release, handle_managed_content_error(host_, env_, release.error()));
  }
  auto lock = locks::take_launch_lock(env_.data_dir);
  if (!lock) {
    apply(&StateView::clear_client_contract);
    return fail(Kind::Launch, lock.error().text());
  }

  // Phase 3: the pre-install assessment.
  const install::ProgressSink before = host_.verification_pass(ManagedStage::VerifyBefore);
  auto assessed = run_job([&] {
    return assessment::managed_assessment_job(assessment_env(), release.value(), client_path_, {},
                                              before, std::move(lock.value()));
  });
  if (!assessed) {
    apply(&StateView::clear_client_contract);
    return fail(Kind::Worker, assessed.error().description);
  }
  if (!assessed.value()) {
    apply(&StateView::clear_client_contract);
    return fail(Kind::Assessment, assessed.value().error().text());
  }
  assessment::ManagedAssessment managed = std::move(assessed.value().value());
  host_.client_files_milestone(ManagedStage::VerifyBefore);

  const AssessmentVerdict verdict = managed.assessment.verdict;
  if (!apply_assessment_if_selected(release.value(), verdict)) {
    return fail(Kind::ChangedDuringVerification);
  }

  if (verdict == AssessmentVerdict::Ready) {
    host_.client_files_milestone(ManagedStage::VerifyAfter);
    host_.managed_operation_complete();
    managed.launch_lock.release();
    return ManagedUpdateSuccess{false, false};
  }
  if (verdict == AssessmentVerdict::UnsupportedFiles) return fail(Kind::UnsupportedFiles);
  const bool is_repair = verdict == AssessmentVerdict::RepairAvailable;
  std::uint64_t total = 0;
  for (const auto& entry : managed.assessment.blobs) {
    if (__builtin_add_overflow(total, entry.blob.size, &total)) {
      total = std::numeric_limits<std::uint64_t>::max();
    }
  }
  bool started = false;
  host_.with_state([&](StateView& s) {
    started = s.begin_managed_update(total);
    return started ? StateEffect::Emit : StateEffect::None;
  });
  if (!started) return fail(Kind::UpdateNotNeeded);

  // Phase 4: downloads.
  hook_points::before_downloads(managed.assessment.blobs);
  std::map<files::TargetId, install::VerifiedBlob> downloaded;
  std::uint64_t finished = 0;
  for (const auto& entry : managed.assessment.blobs) {
    const std::string target(files::target_id_json(entry.target));
    BlobDownloadRequest rq;
    rq.identity = entry.blob;
    rq.cache_dir = env_.blob_cache_dir;
    rq.api = env_.api;
    rq.access_token = &token.value();
    rq.progress = [&, base = finished](std::uint64_t bytes) {
      host_.download_progress(base, total, target, bytes);
    };
    // Anything thrown on the way (an allocation failure while a piece is kept or reported) is a
    // job that could not deliver a result: the update is abandoned, never left showing.
    auto blob = run_job([&] {
      platform::job_fault_point("managed-blob-download");
      return download_content_blob(rq);
    });
    if (!blob) {
      apply(&StateView::abandon_managed_update);
      return fail(Kind::Worker, blob.error().description);
    }
    if (!blob.value()) {
      return fail(Kind::Download, handle_content_download_error(host_, env_, blob.value().error()));
    }
    finished += entry.blob.size;
    host_.with_state([&](StateView& s) {
      s.set_managed_download_progress(finished, total);
      return StateEffect::None;
    });
    host_.managed_operation_progress(ManagedStage::Download, "download", target, finished, total);
    if (!downloaded
             .emplace(entry.target, install::VerifiedBlob{blob.value()->final_path, entry.blob})
             .second) {
      apply(&StateView::abandon_managed_update);
      return fail(Kind::DuplicateTarget);
    }
  }
  host_.client_files_milestone(ManagedStage::Download);

  // Phase 5: installation, then recovery whatever it gave.
  std::optional<std::string> installation_failure;
  {
    TargetPreparationRequest request;
    request.release = release.value();
    request.client_root = client_path_;
    request.repair_source_root = env_.data_dir;
    request.receipt_path = env_.receipt_path;
    request.progress = host_.verification_pass(ManagedStage::Apply).with_cancel(env_.cancel);
    request.blobs = std::move(downloaded);
    request.launch_lock = std::move(managed.launch_lock);
    request.direct_base = std::move(managed.assessment.game_archive);
    request.checks = &assessment::verification_checks();
    auto prepared = run_job([&] { return prepare_managed_targets(std::move(request)); });
    if (!prepared) {
      installation_failure = prepared.error().description;
    } else if (!prepared.value()) {
      installation_failure = preparation_error_text(prepared.value().error());
    } else if (prepared.value()->marker_cleanup_pending) {
      host_.with_state([&](StateView& s) {
        s.set_pending_recovery(PendingRecovery{*run_.client_root, run_.generation});
        s.require_client_recovery();
        return StateEffect::Emit;
      });
    }
  }
  if (auto recovered = recover_client(host_, env_); !recovered) {
    if (installation_failure) {
      return err(ManagedUpdateError::installation_and_recovery(std::move(*installation_failure),
                                                               recovered.error().text()));
    }
    return fail(Kind::Recovery, recovered.error().text());
  }
  if (installation_failure) {
    apply(&StateView::abandon_managed_update);
    return fail(Kind::Installation, std::move(*installation_failure));
  }
  host_.client_files_milestone(ManagedStage::Apply);

  return final_verification(is_repair);
}

Result<ManagedUpdateSuccess, ManagedUpdateError> Run::final_verification(bool is_repair) {
  // Phase 6: the final release and the scan.
  auto token = host_.refresh_session();
  if (!token) return fail(Kind::Session, std::move(token).error());
  auto release = content_v2::fetch_signed_manifest(fetch_context(), token.value());
  if (!release) {
    return fail(Kind::Release, handle_managed_content_error(host_, env_, release.error()));
  }
  if (!still_selected(&StateView::abandon_managed_update)) {
    return fail(Kind::ChangedDuringInstallation);
  }
  auto lock = locks::take_launch_lock(env_.data_dir);
  if (!lock) {
    apply(&StateView::abandon_managed_update);
    return fail(Kind::Launch, lock.error().text());
  }
  const install::ProgressSink after = host_.verification_pass(ManagedStage::VerifyAfter);
  auto scanned = run_job([&] {
    return assessment::scan_client_job(release.value(), client_path_, std::move(lock.value()),
                                       env_.receipt_path, {}, after);
  });
  if (!scanned) {
    apply(&StateView::clear_client_contract);
    return fail(Kind::Worker, scanned.error().description);
  }
  if (scanned.value()) {
    scanned.value().value().targets.clear();
    scanned.value().value().launch_lock.release();
    host_.client_files_milestone(ManagedStage::VerifyAfter);
    host_.managed_operation_complete();
    if (!apply_assessment_if_selected(release.value(), AssessmentVerdict::Ready)) {
      return fail(Kind::ChangedDuringFinalVerification);
    }
    host_.show_completion_notification(is_repair);
    return ManagedUpdateSuccess{true, is_repair};
  }
  const assessment::ClientAssessmentError& scan_error = scanned.value().error();
  if (scan_error.kind() != assessment::ClientAssessmentError::Kind::InstalledTargetMismatch) {
    apply(&StateView::clear_client_contract);
    return fail(Kind::Assessment, scan_error.text());
  }
  const install::ProgressSink pass = host_.verification_pass(std::nullopt);
  const assessment::VerificationProgressSink events =
      [&pass](const assessment::VerificationProgressEvent& e) {
        if (pass) pass(e.target_id, e.target_id, e.completed, e.total);
      };
  auto verdict = run_job([&] {
    return assessment::assess_client(assessment_env(), client_path_, release.value(), events);
  });
  if (!verdict || !verdict.value()) {
    apply(&StateView::clear_client_contract);
    if (!verdict) return fail(Kind::Worker, verdict.error().description);
    return fail(Kind::Assessment, verdict.value().error());
  }
  if (!apply_assessment_if_selected(release.value(), *verdict.value())) {
    return fail(Kind::ChangedDuringFinalVerification);
  }
  return fail(Kind::NotConverged);
}

}  // namespace

std::string ManagedUpdateError::text() const {
  switch (kind_) {
    case Kind::PasswordResetRequired:
      return "You must reset your password before you can play.";
    case Kind::ClientOperationActive:
      return "refresh is unavailable while a client operation is active";
    case Kind::UpdateNotNeeded:
      return "update is allowed only when the signed required release needs changes";
    case Kind::NoClientRoot:
      return "choose the Velmoran client directory first";
    case Kind::NotSignedIn:
      return "sign in again";
    case Kind::ChangedBeforeVerification:
      return "the selected client changed before managed verification";
    case Kind::ChangedDuringVerification:
      return "the selected client changed during managed verification";
    case Kind::UnsupportedFiles:
      return "the selected client is not safely updateable or repairable";
    case Kind::DuplicateTarget:
      return "signed release selected a duplicate managed target";
    case Kind::InstallationAndRecovery:
      return first_ + " ; managed recovery also failed: " + second_;
    case Kind::ChangedDuringInstallation:
      return "the selected client changed during managed installation";
    case Kind::ChangedDuringFinalVerification:
      return "the selected client changed during final verification";
    case Kind::NotConverged:
      return "the desired signed release changed or the managed install did not converge; retry";
    default:
      return first_;
  }
}

Result<ManagedUpdateSuccess, ManagedUpdateError> run_managed_update(RuntimeHost& host,
                                                                    const UpdateEnvironment& env) {
  Run run(host, env);
  return run.go();
}

std::string handle_managed_content_error(RuntimeHost& host, const UpdateEnvironment& env,
                                         const content_v2::ContentMetadataError& error) {
  using MetaKind = content_v2::ContentMetadataError::Kind;
  if (error.kind() == MetaKind::Api) {
    const api::ApiError::Kind api_kind = error.api_error().kind();
    if (api_kind == api::ApiError::Kind::RetainedSessionInvalid) return session_rejected(host);
    if (api_kind == api::ApiError::Kind::PasswordResetRequired) {
      return host.cleanup_password_reset_session();
    }
  }
  const std::string text = error.text();
  errorlog::append_error_log(env.data_dir, "managed content metadata", text);
  const bool auto_retry =
      error.kind() == MetaKind::Api && error.api_error().kind() == api::ApiError::Kind::Unavailable;
  host.with_state([&](StateView& s) {
    s.enter_maintenance(text, auto_retry);
    return StateEffect::None;
  });
  return text;
}

std::string handle_content_download_error(RuntimeHost& host, const UpdateEnvironment& env,
                                          const ContentBlobError& error) {
  using BlobKind = ContentBlobError::Kind;
  const api::ApiError* api = error.api_error();
  if (error.kind() == BlobKind::SessionUnauthorized ||
      (api != nullptr && api->kind() == api::ApiError::Kind::RetainedSessionInvalid)) {
    return session_rejected(host);
  }
  if (api != nullptr && api->kind() == api::ApiError::Kind::PasswordResetRequired) {
    return host.cleanup_password_reset_session();
  }
  const std::string text = error.text();
  errorlog::append_error_log(env.data_dir, "managed client download", text);
  const bool temporary = error.kind() == BlobKind::TemporarilyUnavailable ||
                         (api != nullptr && api->kind() == api::ApiError::Kind::Unavailable);
  host.with_state([&](StateView& s) {
    if (temporary) {
      s.enter_maintenance(text, false);
    } else {
      s.abandon_managed_update();
    }
    return StateEffect::None;
  });
  return text;
}

}  // namespace qelvo::update
