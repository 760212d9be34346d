/*
 * Copies the public part of the launcher state into a numbered snapshot and writes it as JSON for
 * the page. snapshot_of does the copying, which needs the state mutex; the serialisers work on the
 * copy alone and can run after its release. The sequence number stays out of the JSON and travels
 * beside it: answer_snapshot leaves it in a thread-local note, and take_answered_sequence collects
 * it on the same thread.
 */
#include "desktop/runtime/state/snapshot.hpp"

#include <atomic>
#include <utility>

namespace qelvo::runtime {
namespace {

json::Value tagged(std::string_view kind) {
  json::Value v = json::Value::object();
  v.set("kind", json::Value::string(kind));
  return v;
}

// The type of the optional's value picks the kind_name overload, so another optional enum needs
// only an overload of its own to be written this way. An empty optional becomes a JSON null, which
// keeps the member present in the object.
template <typename E>
json::Value tagged_or_null(const std::optional<E>& value) {
  return value ? tagged(kind_name(*value)) : json::Value::null();
}

json::Value text_or_null(const std::optional<std::string>& value) {
  return value ? json::Value::string(*value) : json::Value::null();
}

}  // namespace

namespace {
// Rising over the whole process; only its order matters.
std::atomic<std::uint64_t> g_snapshot_sequence{0};
// The sequence of the snapshot the current command answers with (commands run one per thread).
thread_local std::uint64_t t_answered_sequence = 0;
}  // namespace

std::string answer_snapshot(const LauncherStateSnapshot& snapshot) {
  t_answered_sequence = snapshot.sequence;
  return snapshot_to_json(snapshot);
}

// Reading also clears, so a number cannot be mistaken for that of a later command on the same
// thread: after an answer with sequence 7 the first call returns 7 and the next one 0.
std::uint64_t take_answered_sequence() { return std::exchange(t_answered_sequence, 0); }

LauncherStateSnapshot snapshot_of(const RuntimeState& s) {
  // The counter starts at 0 and fetch_add returns the old value, so the first snapshot is number 1
  // and 0 remains the mark of a snapshot not made from a state.
  const std::uint64_t sequence = g_snapshot_sequence.fetch_add(1, std::memory_order_relaxed) + 1;
  // The values are matched to the members by position, so this list has to follow the declaration
  // order of LauncherStateSnapshot. Swapping two of the neighbouring flags, such as
  // client_selected and game_root_configured, would still compile and send the page wrong values.
  return LauncherStateSnapshot{
      s.phase,           s.authentication,   s.service,         s.client_disposition,
      s.activity,        s.content_contract, s.client_action,   s.username,
      s.content_version, s.progress,         s.client_selected, s.game_root_configured,
      s.platform_ready,  s.launch_number,    sequence};
}

// The switches of the kind_name overloads have no default, which lets the compiler warn when an
// enumerator is added without a name. The empty result after them is reached only by a value that
// has no case. The strings are literals, so the returned views stay valid for the whole run.
std::string_view kind_name(LauncherPhase v) {
  switch (v) {
    case LauncherPhase::SignedOut:
      return "signedOut";
    case LauncherPhase::PasswordResetRequired:
      return "passwordResetRequired";
    case LauncherPhase::Authenticating:
      return "authenticating";
    case LauncherPhase::Checking:
      return "checking";
    case LauncherPhase::Maintenance:
      return "maintenance";
    case LauncherPhase::RecoveryRequired:
      return "recoveryRequired";
    case LauncherPhase::Updating:
      return "updating";
    case LauncherPhase::Launching:
      return "launching";
    case LauncherPhase::GameRunning:
      return "gameRunning";
  }
  return {};
}

std::string_view kind_name(AuthenticationStatus v) {
  switch (v) {
    case AuthenticationStatus::SignedOut:
      return "signedOut";
    case AuthenticationStatus::Authenticating:
      return "authenticating";
    case AuthenticationStatus::SignedIn:
      return "signedIn";
    case AuthenticationStatus::PasswordResetRequired:
      return "passwordResetRequired";
  }
  return {};
}

std::string_view kind_name(ServiceKind v) {
  switch (v) {
    case ServiceKind::Unknown:
      return "unknown";
    case ServiceKind::Checking:
      return "checking";
    case ServiceKind::Available:
      return "available";
    case ServiceKind::Unavailable:
      return "unavailable";
  }
  return {};
}

std::string_view kind_name(ClientDisposition v) {
  switch (v) {
    case ClientDisposition::NoClientSelected:
      return "noClientSelected";
    case ClientDisposition::UpdateAvailable:
      return "updateAvailable";
    case ClientDisposition::Ready:
      return "ready";
    case ClientDisposition::RepairAvailable:
      return "repairAvailable";
    case ClientDisposition::UnsupportedFiles:
      return "unsupportedFiles";
  }
  return {};
}

std::string_view kind_name(ClientActivity v) {
  switch (v) {
    case ClientActivity::Verifying:
      return "verifying";
    case ClientActivity::SavingRepairData:
      return "savingRepairData";
    case ClientActivity::Applying:
      return "applying";
    case ClientActivity::Recovering:
      return "recovering";
    case ClientActivity::Launching:
      return "launching";
    case ClientActivity::Running:
      return "running";
  }
  return {};
}

std::string_view kind_name(ContentContract v) {
  switch (v) {
    case ContentContract::V2:
      return "v2";
  }
  return {};
}

std::string_view kind_name(ClientAction v) {
  switch (v) {
    case ClientAction::ApplyManaged:
      return "applyManaged";
    case ClientAction::PlayManaged:
      return "playManaged";
  }
  return {};
}

json::Value serialize_state_snapshot(const LauncherStateSnapshot& s) {
  json::Value out = json::Value::object();
  json::Value phase = tagged(kind_name(s.phase.kind));
  // The message member exists only in this phase: Maintenance gives
  // {"kind":"maintenance","message":"..."}, while Updating gives just {"kind":"updating"}.
  if (s.phase.kind == LauncherPhase::Maintenance) {
    phase.set("message", json::Value::string(s.phase.message));
  }
  out.set("phase", std::move(phase));
  out.set("authentication", tagged(kind_name(s.authentication)));
  json::Value service = tagged(kind_name(s.service.kind));
  // Only an unavailable service has a reason and a retry choice to show; for the other kinds both
  // members are absent, not null.
  if (s.service.kind == ServiceKind::Unavailable) {
    service.set("message", json::Value::string(s.service.message));
    service.set("autoRetry", json::Value::boolean(s.service.auto_retry));
  }
  out.set("service", std::move(service));
  out.set("clientDisposition", tagged_or_null(s.client_disposition));
  out.set("activity", tagged_or_null(s.activity));
  out.set("contentContract", tagged_or_null(s.content_contract));
  out.set("clientAction", tagged_or_null(s.client_action));
  out.set("username", text_or_null(s.username));
  out.set("contentVersion", text_or_null(s.content_version));
  // Both numbers go out as raw counts, so a total of 0 reaches the page unchanged and any division
  // is left to the reader.
  if (s.progress) {
    json::Value progress = json::Value::object();
    progress.set("downloaded", json::Value::number(s.progress->downloaded));
    progress.set("total", json::Value::number(s.progress->total));
    out.set("progress", std::move(progress));
  } else {
    out.set("progress", json::Value::null());
  }
  out.set("clientSelected", json::Value::boolean(s.client_selected));
  out.set("gameRootConfigured", json::Value::boolean(s.game_root_configured));
  out.set("platformReady", json::Value::boolean(s.platform_ready));
  out.set("launchNumber", json::Value::number(s.launch_number));
  return out;
}

std::string snapshot_to_json(const LauncherStateSnapshot& snapshot) {
  std::string text;
  text.reserve(128);
  text = json::write_compact(serialize_state_snapshot(snapshot));
  return text;
}

}  // namespace qelvo::runtime
