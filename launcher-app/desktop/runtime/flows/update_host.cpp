/*
 * Lets the update and recovery flows act on this runtime without knowing its types. State work
 * goes through `with_state`, which runs a step on a `LockedStateView` under the state mutex and,
 * if the step asks for it, keeps a snapshot and sends it after unlocking. Session work is passed
 * to the session runtime, which takes the state mutex itself. Progress calls share one
 * `ManagedProgress`, made on first use and replaced when a managed run starts.
 */
#include "desktop/runtime/flows/update_host.hpp"

#include "desktop/runtime/flows/session_runtime.hpp"
#include "launcher-core/session/retained_session.hpp"
#include "launcher-core/update/completion_notification.hpp"

namespace qelvo::runtime {
namespace {

ManagedStage runtime_stage(update::ManagedStage stage) {
  switch (stage) {
    case update::ManagedStage::VerifyBefore:
      return ManagedStage::VerifyBefore;
    case update::ManagedStage::Download:
      return ManagedStage::Download;
    case update::ManagedStage::Apply:
      return ManagedStage::Apply;
    case update::ManagedStage::VerifyAfter:
      return ManagedStage::VerifyAfter;
  }
  // Reached only by a value outside the enum; it is reported as the first stage.
  return ManagedStage::VerifyBefore;
}

// The state record as one step of a flow sees it; valid while the state mutex is held.
class LockedStateView final : public update::StateView {
 public:
  // Both references point into the same record, so `rs_` stays valid exactly as long as `s_`; a
  // step must not keep the view after it returns.
  explicit LockedStateView(ProtectedState& s) : s_(s), rs_(s.runtime_state) {}

  update::ClientSelection selection() const override {
    return {s_.config.client_root, s_.selection_generation};
  }
  bool password_reset_required() const override {
    return rs_.authentication == AuthenticationStatus::PasswordResetRequired;
  }
  bool activity_set() const override { return rs_.activity.has_value(); }
  bool recovery_required() const override {
    return rs_.phase.kind == LauncherPhase::RecoveryRequired;
  }
  std::optional<std::string> username() const override { return rs_.username; }
  std::optional<update::PendingRecovery> pending_recovery() const override {
    return s_.pending_recovery;
  }
  void set_pending_recovery(std::optional<update::PendingRecovery> record) override {
    s_.pending_recovery = std::move(record);
  }
  // The `runtime::` prefix is needed here and in the members below: the bare name would find the
  // member function, which hides the free function of the same name.
  void clear_client_contract() override { runtime::clear_client_contract(rs_); }
  void abandon_managed_update() override { runtime::abandon_managed_update(rs_); }
  void begin_session_check(const std::string& username) override {
    // Changes the record only. Whether an event follows depends on the effect the step returns,
    // unlike the session context's callback, which sends one itself.
    runtime::begin_session_check(rs_, username);
  }
  void apply_assessment(const content_v2::VerifiedRelease& release,
                        assessment::AssessmentVerdict verdict) override {
    runtime::apply_assessment(rs_, release_facts_of(release), verdict);
  }
  bool begin_managed_update(std::uint64_t total_bytes) override {
    // The transition answers an optional, and an empty one means the update has begun; hence the
    // negation.
    return !runtime::begin_managed_update(rs_, total_bytes).has_value();
  }
  void set_managed_download_progress(std::uint64_t finished, std::uint64_t total) override {
    // Progress is written only while a V2 update is in the Updating phase with activity Applying.
    // A late report, say 30 of 100 bytes after the phase has changed, is dropped and leaves the
    // new state untouched.
    if (rs_.content_contract == ContentContract::V2 && rs_.phase.kind == LauncherPhase::Updating &&
        rs_.activity == ClientActivity::Applying) {
      rs_.progress = DownloadProgress{finished, total};
    }
  }
  void require_client_recovery() override { runtime::require_client_recovery(rs_); }
  void begin_client_recovery() override { runtime::begin_client_recovery(rs_); }
  void end_client_recovery() override { runtime::end_client_recovery(rs_); }
  void enter_maintenance(std::string message, bool auto_retry) override {
    runtime::enter_maintenance(rs_, std::move(message), auto_retry);
  }
  void clear_held_access_token() override { s_.session_secret.reset(); }
  void reset_to_signed_out() override { runtime::reset_to_signed_out(rs_); }

 private:
  ProtectedState& s_;
  RuntimeState& rs_;
};

}  // namespace

update::UpdateEnvironment update_environment(const LauncherRuntime& rt) {
  update::UpdateEnvironment env;
  env.data_dir = rt.fixed.data_dir;
  env.blob_cache_dir = rt.fixed.blob_cache_dir;
  env.pin_path = rt.fixed.content_pin_path;
  env.receipt_path = rt.fixed.verification_receipt_path;
  // `api` and `trust_key` are plain pointers to objects that the runtime keeps, so the environment
  // must not outlive the runtime.
  env.api = rt.fixed.api_client.get();
  env.trust_key = &rt.fixed.content_trust_key;
  env.catalog_text = rt.fixed.baseline_catalog;
  env.platform = files::ClientPlatform::Windows;
  env.cancel = rt.client_update_cancel;
  return env;
}

// The step runs with the state mutex held. It should work through the view alone and leave slow
// work, or host calls that lock the state such as `refresh_session`, until `with_state` has
// returned.
void RuntimeUpdateHost::with_state(
    const std::function<update::StateEffect(update::StateView&)>& step) {
  update::StateEffect effect = update::StateEffect::None;
  std::optional<LauncherStateSnapshot> snapshot;
  {
    auto s = rt_.state.lock();
    LockedStateView view(*s);
    effect = step(view);
    // The copy is taken under the same lock as the step, so it shows exactly the state the step
    // left. With effect None there is no copy, and `latest_` keeps its former value.
    if (effect != update::StateEffect::None) snapshot = snapshot_of(s->runtime_state);
  }
  if (!snapshot) return;
  latest_ = *snapshot;
  // Any effect other than None updates `latest_`, but only Emit also sends the event.
  if (effect == update::StateEffect::Emit) emit_state_changed(rt_.events, *snapshot);
}

Result<SecretString, std::string> RuntimeUpdateHost::refresh_session() {
  auto refreshed = refresh_runtime_session(rt_);
  if (!refreshed) return err(refreshed.error().text());
  return std::move(*refreshed);
}

// The answer is inverted compared with a Result: a text means the deletion failed, and nullopt
// means it succeeded.
std::optional<std::string> RuntimeUpdateHost::forget_retained_session() {
  if (auto forgotten = session::forget_retained_session(*rt_.fixed.credential_store); !forgotten) {
    return std::move(forgotten).error();
  }
  return std::nullopt;
}

std::string RuntimeUpdateHost::cleanup_password_reset_session() {
  return cleanup_runtime_password_reset(rt_).text();
}

std::shared_ptr<ManagedProgress> RuntimeUpdateHost::progress() {
  if (!managed_) managed_ = std::make_shared<ManagedProgress>();
  return managed_;
}

// A fresh object rather than a reset one: a sink made earlier holds its own reference and goes on
// reporting into the old object, so its counts do not leak into the new run.
void RuntimeUpdateHost::start_managed_progress() { managed_ = std::make_shared<ManagedProgress>(); }

install::ProgressSink RuntimeUpdateHost::verification_pass(
    std::optional<update::ManagedStage> stage) {
  auto reporter = std::make_shared<ProgressReporter>();
  reporter->emitter = &rt_.events;
  // Without a stage the pass is reported on its own, not tied to a managed run, and no
  // `ManagedProgress` is created for it.
  if (stage) {
    reporter->stage = runtime_stage(*stage);
    reporter->managed = progress();
  }
  // The sink owns the reporter through a shared pointer, so it stays usable after this call and
  // its copies share one reporting state. The emitter inside still belongs to the runtime.
  return [reporter](std::string_view operation, std::string_view target, std::uint64_t completed,
                    std::uint64_t total) {
    emit_verification_progress(*reporter, operation, target, completed, total);
  };
}

void RuntimeUpdateHost::managed_operation_progress(update::ManagedStage stage,
                                                   std::string_view operation,
                                                   std::string_view target_id,
                                                   std::uint64_t completed, std::uint64_t total) {
  emit_managed_operation_progress(rt_.events, *progress(), runtime_stage(stage), operation,
                                  target_id, completed, total);
}

void RuntimeUpdateHost::client_files_milestone(update::ManagedStage stage) {
  emit_client_files_milestone(rt_.events, *progress(), runtime_stage(stage));
}

void RuntimeUpdateHost::managed_operation_complete() {
  emit_managed_operation_complete(rt_.events, *progress());
}

void RuntimeUpdateHost::download_progress(std::uint64_t base, std::uint64_t total,
                                          std::string_view target_id, std::uint64_t bytes) {
  // The tracker is built for this one report; what lasts from one report to the next is the shared
  // `ManagedProgress`. The target name is copied because the argument is only a view.
  const DownloadTracker tracker{&rt_.events, progress(), base, total, std::string(target_id)};
  emit_download_progress(tracker, bytes);
}

void RuntimeUpdateHost::show_completion_notification(bool is_repair) {
  update::show_completion_notification(rt_.fixed.data_dir, is_repair);
}

LauncherStateSnapshot RuntimeUpdateHost::latest_snapshot() {
  // `latest_` changes only in `with_state`; a state applied by `refresh_session` in between is not
  // reflected in it.
  if (latest_) return *latest_;
  return rt_.snapshot();
}

}  // namespace qelvo::runtime
