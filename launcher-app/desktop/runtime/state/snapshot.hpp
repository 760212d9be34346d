// The only view of the launcher state that the page receives: the fourteen public fields of the
// state record, copied under the state mutex and serialised after it is released.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/runtime/state/state.hpp"
#include "platform/base/json.hpp"

namespace qelvo::runtime {

struct LauncherStateSnapshot {
  Phase phase;
  AuthenticationStatus authentication = AuthenticationStatus::SignedOut;
  ServiceStatus service;
  std::optional<ClientDisposition> client_disposition;
  std::optional<ClientActivity> activity;
  std::optional<ContentContract> content_contract;
  std::optional<ClientAction> client_action;
  std::optional<std::string> username;
  std::optional<std::string> content_version;
  std::optional<DownloadProgress> progress;
  bool client_selected = false;
  bool game_root_configured = false;
  bool platform_ready = true;
  // The newest Play's launch number (RuntimeState::launch_number): the page compares it with the
  // number of a game that ended.
  std::uint64_t launch_number = 0;
  // The order in which snapshots were made (taken under the state mutex, rising); 0 for a
  // snapshot that was not made from a state. Not part of the page's view, nor of equality.
  std::uint64_t sequence = 0;

  bool operator==(const LauncherStateSnapshot& o) const {
    return phase == o.phase && authentication == o.authentication && service == o.service &&
           client_disposition == o.client_disposition && activity == o.activity &&
           content_contract == o.content_contract && client_action == o.client_action &&
           username == o.username && content_version == o.content_version &&
           progress == o.progress && client_selected == o.client_selected &&
           game_root_configured == o.game_root_configured && platform_ready == o.platform_ready &&
           launch_number == o.launch_number;
  }
};

// Copies the public fields and numbers the copy (the caller holds the state mutex, so the numbers
// follow the order in which the states were made).
LauncherStateSnapshot snapshot_of(const RuntimeState& state);

// The kind names as the page sees them ("signedOut", "savingRepairData", ...).
std::string_view kind_name(LauncherPhase v);
std::string_view kind_name(AuthenticationStatus v);
std::string_view kind_name(ServiceKind v);
std::string_view kind_name(ClientDisposition v);
std::string_view kind_name(ClientActivity v);
std::string_view kind_name(ContentContract v);
std::string_view kind_name(ClientAction v);

// The snapshot as a JSON object value, members in their fixed order.
json::Value serialize_state_snapshot(const LauncherStateSnapshot& snapshot);
// The compact JSON text of a snapshot.
std::string snapshot_to_json(const LauncherStateSnapshot& snapshot);

// The JSON text of a snapshot that a command answers with. Its sequence is noted for the calling
// thread: the answer's delivery uses it to tell whether a newer state already went to the page as
// an event (see EventEmitter::deliver_answer).
std::string answer_snapshot(const LauncherStateSnapshot& snapshot);
// The sequence noted by the calling thread's last answer_snapshot, 0 when there was none; the note
// is cleared.
std::uint64_t take_answered_sequence();

}  // namespace qelvo::runtime
