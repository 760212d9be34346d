#include "launcher-core/files/leftover_temporaries.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "launcher-core/files/replace.hpp"

namespace qelvo::files {
namespace {

TEST(LeftoverTemporaries, OnlyTheReplacementsOwnNamesGiveTheirWriter) {
  struct Case {
    std::string entry;
    std::optional<long long> pid;
  };
  const Case cases[] = {
      {".system.cfg.qelvo-new-4242-0", 4242},
      {".system.cfg.qelvo-new-1-17", 1},
      {".system.cfg.qelvo-new-0-0", 0},
      {".system.cfg.qelvo-new-99999999999999999999-0", 1LL << 40},
      {".system.cfg.qelvo-new-4242-", std::nullopt},
      {".system.cfg.qelvo-new--0", std::nullopt},
      {".system.cfg.qelvo-new-4242", std::nullopt},
      {".system.cfg.qelvo-new-4242-0.tmp", std::nullopt},
      {".system.cfg.qelvo-new-42x-0", std::nullopt},
      {".system.cfg.qelvo-new-+1-0", std::nullopt},
      {".system.cfg.qelvo-new-4242-0-1", std::nullopt},
      {".system.cfg.qelvo-new", std::nullopt},
      {"system.cfg.qelvo-new-4242-0", std::nullopt},
      {".system.cfgx.qelvo-new-4242-0", std::nullopt},
      {".other.cfg.qelvo-new-4242-0", std::nullopt},
      {"..system.cfg.qelvo-new-4242-0", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(temporary_writer_pid("system.cfg", c.entry), c.pid) << c.entry;
  }
  // The names the replacement itself makes.
  EXPECT_EQ(temporary_writer_pid("t.json", next_temporary_name("t.json")), ::getpid());
}

}  // namespace
}  // namespace qelvo::files
