// Where the install steps report progress: the runtime's verification-progress emitter (operation
// id, target id, bytes or steps done, total). An empty sink reports nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

namespace qelvo::install {

using ProgressSink = std::function<void(std::string_view operation, std::string_view target,
                                        std::uint64_t completed, std::uint64_t total)>;

inline void report(const ProgressSink& sink, std::string_view operation, std::string_view target,
                   std::uint64_t completed, std::uint64_t total) {
  if (sink) sink(operation, target, completed, total);
}

}  // namespace qelvo::install
