#include "platform/os/hold_file.hpp"

#ifdef QELVO_TEST_HOOKS
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

namespace qelvo::platform {
namespace {

// The file holds exactly the line "go".
bool says_go(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string line;
  return std::getline(in, line) && line == "go" && in.peek() == std::ifstream::traits_type::eof();
}

}  // namespace

std::optional<std::string> hold_value(const char* variable, std::string_view point) {
  const char* value = std::getenv(variable);
  if (value == nullptr) return std::nullopt;
  const std::string_view text(value);
  if (text.size() <= point.size() || !text.starts_with(point) || text[point.size()] != ':') {
    return std::nullopt;
  }
  return std::string(text.substr(point.size() + 1));
}

HoldEnd hold_until_go(const std::string& file, const std::function<bool()>& stop) {
  std::ofstream(file) << "held\n";
  for (int i = 0; i < 6000; ++i) {
    if (says_go(file)) return HoldEnd::Go;
    if (stop && stop()) return HoldEnd::Stopped;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return HoldEnd::TimedOut;
}

}  // namespace qelvo::platform
#endif
