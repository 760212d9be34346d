// The service's own status: whether its login service and its game are available, and why not.
#pragma once

#include <atomic>
#include <optional>
#include <string>

#include "launcher-core/api/api_client.hpp"
#include "platform/base/result.hpp"

namespace qelvo::api {

inline constexpr std::size_t kStatusBodyLimit = 65536;

// Members in the record's order, which the array form of the answer follows:
// [available, gameAvailable, message].
struct LauncherStatus {
  bool available = false;              // the launcher API ("Login service")
  bool game_available = false;         // the game service
  std::optional<std::string> message;  // absent and null are the same
  bool operator==(const LauncherStatus&) const = default;
};

// GET /api/status: 200 and 503 carry a LauncherStatus; the answer is checked. A body over
// kStatusBodyLimit is "too large", whether its Content-Length (the first one) declares it, which
// refuses it before reading, or it grows past the bound while it is read.
Result<LauncherStatus, ApiError> request_launcher_status(const ApiClient& client,
                                                         const std::atomic<bool>* cancel = nullptr);

// "invalid launcher status response" when the game is available without the login service, or the
// message is over 256 characters or holds a control character.
Status<ApiError> validate_launcher_status(const LauncherStatus& status);

}  // namespace qelvo::api
