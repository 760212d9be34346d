#include "desktop/runtime/flows/test_hold.hpp"

#ifdef QELVO_TEST_HOOKS
#include <chrono>
#include <fstream>
#include <thread>

namespace qelvo::runtime::test_hold {
namespace {

// True when the first line of `file` is "go".
bool says_go(const std::string& file) {
  std::ifstream in(file);
  std::string line;
  return std::getline(in, line) && line == "go";
}

}  // namespace

void hold_until_go(const std::string& file) {
  std::ofstream(file) << "held\n";
  for (int i = 0; i < 6000 && !says_go(file); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace qelvo::runtime::test_hold
#endif
