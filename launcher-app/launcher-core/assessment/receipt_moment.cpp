#include "launcher-core/assessment/receipt_moment.hpp"

#include <algorithm>
#include <chrono>
#include <thread>
#include <variant>

#include "launcher-core/assessment/receipt.hpp"
#include "launcher-core/files/file_system_time.hpp"

namespace qelvo::assessment {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::steady_clock;

// A drive's clock that has not passed the tick when it should have moves in steps: it is read
// again after a pause that doubles from the first to the last of these, at most kMostReads times.
constexpr milliseconds kFirstPause{5};
constexpr milliseconds kLongestPause{200};
constexpr int kMostReads = 64;
// The wait's bound beyond the time the first reading leaves and one step of at most a tick: the lag
// of the kernel's coarse clock, which stamps files, behind this machine's steady clock.
constexpr milliseconds kClockLag{50};

}  // namespace

std::optional<files::FileSystemTime> moment_beside(const std::string& path,
                                                   const files::FileChangeStamp& stamp) {
  const auto* unix_stamp = std::get_if<files::UnixChangeStamp>(&stamp);
  if (!unix_stamp) return std::nullopt;
  return files::file_system_time_beside(path, unix_stamp->device);
}

std::optional<files::FileSystemTime> settled_moment_beside(const std::string& path,
                                                           const files::FileChangeStamp& stamp) {
  auto moment = moment_beside(path, stamp);
  if (!moment) return std::nullopt;
  auto left = time_until_settled(stamp, *moment);
  if (!left || left->count() == 0) return moment;
  if (*left > 2 * nanoseconds(kTimestampTick)) return moment;
  const steady_clock::time_point end = steady_clock::now() + *left + kTimestampTick + kClockLag;
  nanoseconds pause = *left;
  nanoseconds next_pause = kFirstPause;
  for (int read = 1; read < kMostReads; ++read) {
    const nanoseconds before_end = end - steady_clock::now();
    if (before_end.count() <= 0) break;
    std::this_thread::sleep_for(std::min(pause, before_end));
    auto again = moment_beside(path, stamp);
    if (!again) return moment;  // the clock could not be read again: the last reading stands
    moment = again;
    left = time_until_settled(stamp, *moment);
    if (!left || left->count() == 0) break;
    pause = std::max<nanoseconds>(*left, next_pause);
    next_pause = std::min<nanoseconds>(2 * next_pause, kLongestPause);
  }
  return moment;
}

}  // namespace qelvo::assessment
