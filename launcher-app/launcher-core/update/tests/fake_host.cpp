/*
 * Stands in for the launcher runtime in the update flow tests and keeps what a flow does to it in
 * plain public fields. A flow changes state through with_state, which hands the host itself to the
 * step as its StateView; named transitions called there append to `transitions` and alter `state`.
 * Progress arrives by separate calls that append to `progress`. Both ways in take the same mutex,
 * so a step must not report progress or enter with_state again.
 */
#include "fake_host.hpp"

#include "launcher-core/api/sessions.hpp"

namespace qelvo::update::testing {
namespace {

void notify(const std::function<void(const ProgressRecord&)>& hook, const ProgressRecord& r) {
  if (hook) hook(r);
}

}  // namespace

void FakeHost::with_state(const std::function<StateEffect(StateView&)>& step) {
  std::lock_guard lock(mutex_);
  if (before_step) {
    // The hook is moved out and cleared before it runs, so it fires for one step only, and a hook
    // that sets before_step again arms the next step.
    auto once = std::move(before_step);
    before_step = nullptr;
    once(state);
  }
  ++step_count;
  // Steps count from 1, so the default of 0 never matches. With 3, the third step already sees the
  // raised generation.
  if (change_selection_at_step == step_count) state.generation += 1;
  const StateEffect effect = step(*this);
  // Emit counts in both totals: a step returning None and then one returning Emit give snapshots 1
  // and emitted 1.
  if (effect != StateEffect::None) ++snapshots;
  if (effect == StateEffect::Emit) ++emitted;
}

Result<SecretString, std::string> FakeHost::refresh_session() {
  // Counted before the outcome is known, so failed refreshes show too. refresh_failure wins over
  // api, and without an api a fixed token is handed out with no request made.
  ++refreshes;
  if (refresh_failure) return err(*refresh_failure);
  if (api == nullptr) return SecretString(std::string_view("no-service-token"));
  auto session = api::sign_in_request(*api, account_name, SecretString(std::string_view(account_password)));
  if (!session) return err(session.error().text());
  return std::move(session->access_token);
}

std::optional<std::string> FakeHost::forget_retained_session() {
  ++forgets;
  return std::nullopt;
}

std::string FakeHost::cleanup_password_reset_session() {
  ++password_cleanups;
  state.password_reset = true;
  transitions.push_back("password_reset_cleanup");
  return "You must reset your password before you can play.";
}

void FakeHost::start_managed_progress() {
  std::lock_guard lock(mutex_);
  last_overall_.reset();
  progress.push_back({"start", "", "", 0, 0});
}

install::ProgressSink FakeHost::verification_pass(std::optional<ManagedStage> stage) {
  // The sink keeps a pointer to this host and must not outlive it; the lock is taken at each
  // report, not when the sink is made.
  return [this, stage](std::string_view operation, std::string_view target, std::uint64_t c,
                       std::uint64_t t) {
    std::lock_guard lock(mutex_);
    progress.push_back({stage ? "verification-managed" : "verification", std::string(operation),
                        std::string(target), c, t});
  };
}

void FakeHost::managed_operation_progress(ManagedStage, std::string_view operation,
                                          std::string_view target_id, std::uint64_t completed,
                                          std::uint64_t total) {
  std::lock_guard lock(mutex_);
  progress.push_back({"operation", std::string(operation), std::string(target_id), completed,
                      total});
}

void FakeHost::client_files_milestone(ManagedStage stage) {
  // Indexed by the stage's integer value, which must stay within 0 to 3; value 2 gives 94.
  static constexpr std::uint64_t kValues[] = {14, 16, 94, 99};
  const ProgressRecord r{"milestone", "client-files", "client-files",
                         kValues[static_cast<int>(stage)], 100};
  {
    std::lock_guard lock(mutex_);
    progress.push_back(r);
  }
  // The lock is released before the hook runs, so on_progress may call back into methods that take
  // the mutex.
  notify(on_progress, r);
}

void FakeHost::managed_operation_complete() {
  std::lock_guard lock(mutex_);
  progress.push_back({"complete", "complete", "complete", 100, 100});
}

void FakeHost::download_progress(std::uint64_t base, std::uint64_t total,
                                 std::string_view target_id, std::uint64_t bytes) {
  // The completed figure is a running total: base 100 with 20 bytes is kept as 120.
  const ProgressRecord r{"download", "download", std::string(target_id), base + bytes, total};
  {
    std::lock_guard lock(mutex_);
    progress.push_back(r);
  }
  notify(on_progress, r);
}

void FakeHost::show_completion_notification(bool is_repair) { notifications.push_back(is_repair); }

std::vector<std::uint64_t> FakeHost::milestones() const {
  // `progress` is read here without the lock, so call this once the run is over.
  std::vector<std::uint64_t> out;
  for (const auto& p : progress) {
    if (p.kind == "milestone" || p.kind == "complete") out.push_back(p.completed);
  }
  return out;
}

bool FakeHost::saw(const std::string& transition) const {
  for (const auto& t : transitions) {
    // The whole entry must match, suffix included: "enter_maintenance" does not find
    // "enter_maintenance:retry".
    if (t == transition) return true;
  }
  return false;
}

ClientSelection FakeHost::selection() const { return {state.client_root, state.generation}; }

void FakeHost::set_pending_recovery(std::optional<PendingRecovery> record) {
  transitions.push_back(record ? "set_pending" : "clear_pending");
  state.pending = std::move(record);
}

void FakeHost::clear_client_contract() {
  transitions.push_back("clear_client_contract");
  state.disposition.reset();
  state.activity = false;
  state.updating = false;
}

void FakeHost::abandon_managed_update() {
  transitions.push_back("abandon_managed_update");
  state.activity = false;
  state.updating = false;
  state.disposition.reset();
}

void FakeHost::begin_session_check(const std::string& name) {
  transitions.push_back("begin_session_check");
  state.username = name;
  state.activity = true;
}

void FakeHost::apply_assessment(const content_v2::VerifiedRelease& release,
                                assessment::AssessmentVerdict verdict) {
  transitions.push_back("apply_assessment:" + std::string(assessment::verdict_json(verdict)) +
                        ":" + std::to_string(release.sequence));
  state.disposition = std::string(assessment::verdict_json(verdict));
  // With the activity still set, begin_managed_update would refuse the update this verdict offers.
  state.activity = false;
  state.updating = false;
  state.recovery_required = false;
}

bool FakeHost::begin_managed_update(std::uint64_t total_bytes) {
  // A refusal changes nothing and records no transition. The disposition "ready" is refused, and
  // so is a start while an activity is set.
  if (state.activity || !state.disposition ||
      (*state.disposition != "updateAvailable" && *state.disposition != "repairAvailable")) {
    return false;
  }
  transitions.push_back("begin_managed_update");
  state.updating = true;
  state.activity = true;
  state.progress_total = total_bytes;
  return true;
}

void FakeHost::set_managed_download_progress(std::uint64_t finished, std::uint64_t total) {
  // Reports that come after the update was abandoned or assessed are dropped, so the last figures
  // stay.
  if (!state.updating) return;
  state.progress_finished = finished;
  state.progress_total = total;
}

void FakeHost::require_client_recovery() {
  transitions.push_back("require_client_recovery");
  state.recovery_required = true;
  state.activity = false;
  state.updating = false;
}

void FakeHost::begin_client_recovery() {
  transitions.push_back("begin_client_recovery");
  state.recovery_required = false;
  state.activity = true;
}

void FakeHost::end_client_recovery() {
  transitions.push_back("end_client_recovery");
  state.activity = false;
}

void FakeHost::enter_maintenance(std::string message, bool auto_retry) {
  transitions.push_back(std::string("enter_maintenance:") + (auto_retry ? "retry" : "no-retry"));
  state.maintenance = std::move(message);
  state.activity = false;
  state.updating = false;
}

void FakeHost::clear_held_access_token() {
  transitions.push_back("clear_held_access_token");
  state.token_held = false;
}

void FakeHost::reset_to_signed_out() {
  transitions.push_back("reset_to_signed_out");
  // The disposition and the pending recovery survive signing out; the held token has its own
  // transition.
  state.signed_in = false;
  state.username.reset();
  state.activity = false;
  state.updating = false;
}

}  // namespace qelvo::update::testing
