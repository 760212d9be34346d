// The install steps the benchmarks time, each ending the benchmark on failure, and the clock that
// splits a step into its phases by the progress reports it makes.
#pragma once

#include <fcntl.h>

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "game_pak_fixture.hpp"
#include "launcher-core/install/repair_codec.hpp"

namespace qelvo::bench {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Seconds from its creation to the first progress report of each operation id.
struct PhaseClock {
  Clock::time_point start = Clock::now();
  std::vector<std::pair<std::string, double>> marks;

  install::ProgressSink sink() {
    return [this](std::string_view op, std::string_view, std::uint64_t, std::uint64_t) {
      if (marks.empty() || marks.back().first != op) marks.emplace_back(op, seconds_since(start));
    };
  }
  // When `op` was first reported; ends the benchmark when it never was.
  double first(std::string_view op) const {
    for (const auto& [name, at] : marks) {
      if (name == op) return at;
    }
    die("no report of " + std::string(op));
  }
  // From the first report of `from` to the first report of `to`, or to `end` when `to` is empty.
  double between(std::string_view from, std::string_view to, double end) const {
    return (to.empty() ? end : first(to)) - first(from);
  }
};

// compress_repair_source of folder/base into a new folder/ours.zst (with its verifying decode);
// gives the open repair source.
inline platform::UniqueFd write_repair_source(const std::string& folder,
                                              const files::FileIdentity& base, PhaseClock& clock) {
  platform::UniqueFd src(::open((folder + "/base").c_str(), O_RDONLY | O_CLOEXEC));
  platform::UniqueFd stage(
      ::open((folder + "/ours.zst").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  auto written = install::compress_repair_source(src.get(), stage.get(), base, clock.sink(),
                                                 install::repair_compression_workers());
  if (!written) die(written.error().text());
  return stage;
}

// The sparse installation of game_pak from folder/base and folder/blob (rebuild, stage check,
// publication and binding) through the install code, published at `final_path` (game_pak, or its
// stage beside it); gives the published file, held.
inline install::VerifiedTargetFile apply_game_pak_fixture(const std::string& folder,
                                                          const GamePakFixture& fx,
                                                          const std::string& final_path,
                                                          PhaseClock& clock) {
  auto rep = install::read_sparse_representation(
      fx.base, fx.header.target, fx.blob, install::VerifiedBlob{folder + "/blob", fx.blob});
  if (!rep) die(rep.error().text());
  auto base_file = files::open_regular_file(folder + "/base");
  if (!base_file) die(base_file.error().text());
  StampChecks checks;
  auto built = install::apply_sparse_game_pak(std::move(rep.value()), std::move(base_file->fd),
                                              folder + "/game_pak", final_path, fx.header.target,
                                              checks, clock.sink());
  if (!built) die(built.error().text());
  return std::move(built.value());
}

// Rebuilds folder/game_pak from the fixture through the install code; gives the seconds from the
// clock's start to the end of the rebuild (the published file closed). The rebuilt file is removed
// after that point, so the removal of a large file is not timed as part of the rebuild.
inline double rebuild_game_pak(const std::string& folder, const GamePakFixture& fx,
                               PhaseClock& clock) {
  apply_game_pak_fixture(folder, fx, folder + "/game_pak", clock);  // closed at once
  const double done = seconds_since(clock.start);
  std::filesystem::remove(folder + "/game_pak");
  return done;
}

}  // namespace qelvo::bench
