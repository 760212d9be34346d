// The operations a flow reported through its progress sink, each once per run of reports.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "launcher-core/install/progress.hpp"

namespace qelvo::update::testing {

struct ProgressLog {
  std::vector<std::string> operations;
  install::ProgressSink sink() {
    return [this](std::string_view op, std::string_view, std::uint64_t, std::uint64_t) {
      if (operations.empty() || operations.back() != op) operations.emplace_back(op);
    };
  }
  bool saw(std::string_view op) const {
    return std::find(operations.begin(), operations.end(), op) != operations.end();
  }
};

}  // namespace qelvo::update::testing
