// What a stand-in game client (tools/stand-in-game, tools/stand-in-game-windows) recorded, for the
// tests that start one: its record file's lines, each "key value" ("start", "end" and the like
// have no value; "check failed: <reason>" is the key "check" with the value "failed: <reason>").
#pragma once

#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace qelvo::testing {

struct StandInRecord {
  std::multimap<std::string, std::string> lines;

  // The values of `key`, in the order they were recorded.
  std::vector<std::string> all(const std::string& key) const {
    std::vector<std::string> out;
    auto [first, last] = lines.equal_range(key);
    for (auto it = first; it != last; ++it) out.push_back(it->second);
    return out;
  }
  // The one value of `key`; "<N values>" when there are none or several.
  std::string one(const std::string& key) const {
    const auto values = all(key);
    return values.size() == 1 ? values[0] : "<" + std::to_string(values.size()) + " values>";
  }
};

inline StandInRecord parse_stand_in_record(const std::string& text) {
  StandInRecord record;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    const auto space = line.find(' ');
    if (line.starts_with("check failed: ")) {
      record.lines.emplace("check", line.substr(6));
    } else if (space == std::string::npos) {
      record.lines.emplace(line, "");
    } else {
      record.lines.emplace(line.substr(0, space), line.substr(space + 1));
    }
  }
  return record;
}

}  // namespace qelvo::testing
