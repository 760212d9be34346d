// SQLite databases for the tests, made with the real sqlite3 tool.
#pragma once

#include <string>
#include <vector>

namespace qelvo::assessment::testing {

// Runs /usr/bin/sqlite3 on `database` with the given dot-commands and SQL statements as
// arguments; true when it exits with 0.
bool run_sqlite3(const std::string& database, const std::vector<std::string>& commands);

// A healthy rollback-journal database with one table and a few rows.
void make_healthy_database(const std::string& path);
// A database whose integrity check answers three rows, "row N missing from index ti" for N = 1..3
// (the index's definition changed behind SQLite's back).
void make_corrupt_database(const std::string& path);
// A database in WAL mode; with `keep_companions` its "-wal" and "-shm" files stay beside it.
void make_wal_database(const std::string& path, bool keep_companions);
// A rollback-journal database whose persistent "-journal" file stays beside it.
void make_persistent_journal_database(const std::string& path);

}  // namespace qelvo::assessment::testing
