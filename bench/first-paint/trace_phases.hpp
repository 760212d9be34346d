// Reads the "startup-trace <ms> <step> [<detail>]" lines a program wrote and keeps, per step and
// detail, the first time it happened relative to the program's spawn.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace qelvo::bench {

// Step (with its detail) -> milliseconds after `spawned_ms` (steady-clock milliseconds).
std::map<std::string, double> read_trace(const std::filesystem::path& file, double spawned_ms);

// Collects one program's traces over the rounds and prints each step's median and range, in the
// order of the medians.
class PhaseTable {
 public:
  void add(const std::map<std::string, double>& run);
  void print(const char* title) const;

 private:
  std::map<std::string, std::vector<double>> steps_;
};

}  // namespace qelvo::bench
