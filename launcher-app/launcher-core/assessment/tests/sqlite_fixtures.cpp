#include "sqlite_fixtures.hpp"

#include <stdexcept>

#include "platform/os/spawn.hpp"

namespace qelvo::assessment::testing {

bool run_sqlite3(const std::string& database, const std::vector<std::string>& commands) {
  platform::SpawnOptions options;
  options.program = "/usr/bin/sqlite3";
  options.args = {"-batch", database, ".output /dev/null"};
  options.args.insert(options.args.end(), commands.begin(), commands.end());
  auto child = platform::spawn_process(options);
  if (!child) return false;
  auto status = platform::reap_child(*child);
  return status && status->exit_code == 0;
}

namespace {

void must(const std::string& database, const std::vector<std::string>& commands) {
  if (!run_sqlite3(database, commands)) throw std::runtime_error("sqlite3 failed on " + database);
}

}  // namespace

void make_healthy_database(const std::string& path) {
  must(path, {"CREATE TABLE items(id INTEGER PRIMARY KEY, name TEXT);"
              "INSERT INTO items(name) VALUES ('sword'), ('shield'), ('lantern');"});
}

void make_corrupt_database(const std::string& path) {
  must(path, {"CREATE TABLE t(a, b); CREATE INDEX ti ON t(a);"
              "INSERT INTO t VALUES (1, 10), (2, 20), (3, 30);"});
  must(path, {"PRAGMA writable_schema = ON;"
              "UPDATE sqlite_schema SET sql = 'CREATE INDEX ti ON t(b)' WHERE name = 'ti';"});
}

void make_wal_database(const std::string& path, bool keep_companions) {
  std::vector<std::string> commands;
  if (keep_companions) commands.push_back(".filectrl persist_wal 1");
  commands.push_back("PRAGMA journal_mode = WAL; CREATE TABLE t(a); INSERT INTO t VALUES (1);");
  must(path, commands);
}

void make_persistent_journal_database(const std::string& path) {
  must(path, {"PRAGMA journal_mode = PERSIST; CREATE TABLE t(a); INSERT INTO t VALUES (1);"});
}

}  // namespace qelvo::assessment::testing
