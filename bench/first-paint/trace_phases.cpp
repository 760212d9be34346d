/*
 * Turns a program's trace lines into times after its spawn and pools them over the rounds. Each
 * map from read_trace goes through add, which appends one value per step, so a step missing from a
 * round just has fewer values. Printing then takes the statistics per step.
 */
#include "trace_phases.hpp"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <utility>

#include "round_stats.hpp"

namespace qelvo::bench {

std::map<std::string, double> read_trace(const std::filesystem::path& file, double spawned_ms) {
  std::map<std::string, double> out;
  std::ifstream in(file);
  constexpr std::string_view kPrefix = "startup-trace ";
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(kPrefix, 0) != 0) continue;
    std::istringstream fields(line.substr(kPrefix.size()));
    double ms = 0;
    std::string step, detail;
    if (!(fields >> ms >> step)) continue;
    std::getline(fields >> std::ws, detail);
    // App URIs shortened to their path.
    if (const auto at = detail.find("://main/"); at != std::string::npos)
      detail = detail.substr(at + 7);
    const std::string key = detail.empty() ? step : step + " " + detail;
    out.emplace(key, ms - spawned_ms);  // the first occurrence counts
  }
  return out;
}

void PhaseTable::add(const std::map<std::string, double>& run) {
  for (const auto& [step, ms] : run) steps_[step].push_back(ms);
}

void PhaseTable::print(const char* title) const {
  if (steps_.empty()) return;
  // Sorting pairs orders by median first and breaks ties by step name.
  std::vector<std::pair<double, std::string>> order;
  for (const auto& [step, values] : steps_) order.emplace_back(spread_of(values).median, step);
  std::sort(order.begin(), order.end());
  std::printf("%s (ms after spawn, median over the rounds)\n", title);
  for (const auto& [median, step] : order) {
    const Spread s = spread_of(steps_.at(step));
    std::printf("  %8.1f  (%7.1f - %7.1f, n %2zu)  %s\n", s.median, s.min, s.max, s.count,
                step.c_str());
  }
}

}  // namespace qelvo::bench
