// The check of the client's SQLite database (game/db/compact.sqlite3): a self-contained database in
// rollback-journal mode that passes SQLite's own integrity check, with nothing beside it that SQLite
// could treat as part of it ("-wal", "-shm", "-journal").
//
// The database is never written: the header is read through a read-only handle, and SQLite opens
// the file read-only and immutable (no locks, no journal, no shared memory) through a "file:" URI in
// which every path byte other than the unreserved URI characters is percent-encoded, so no folder
// name can add a query, a fragment or an escape to the URI. The final link is not followed. Runs on
// a blocking worker; keeps no state.
#pragma once

#include <cstdint>
#include <string>

#include "platform/base/result.hpp"

struct sqlite3;

namespace qelvo::assessment {

class SqliteCheckError {
 public:
  // Variants in their fixed order.
  enum class Kind : std::uint8_t {
    UnsafePath,                // "the SQLite path is unsafe"
    IntegrityFailed,           // "SQLite integrity check failed: <first result row>"
    UnsupportedJournalFormat,  // "SQLite uses unsupported journal format: <detail>"
    UnmanagedCompanion,        // "SQLite has an unmanaged companion file: <path>"
    Access,                    // "could not access SQLite: <I/O error text>"
    Sqlite,                    // "SQLite error: <SQLite's message>"
  };

  static SqliteCheckError unsafe_path() { return SqliteCheckError(Kind::UnsafePath, {}); }
  static SqliteCheckError integrity_failed(std::string first_row) {
    return SqliteCheckError(Kind::IntegrityFailed, std::move(first_row));
  }
  static SqliteCheckError wal() { return SqliteCheckError(Kind::UnsupportedJournalFormat, "wal"); }
  static SqliteCheckError header_versions(unsigned write_version, unsigned read_version);
  static SqliteCheckError unmanaged_companion(std::string path) {
    return SqliteCheckError(Kind::UnmanagedCompanion, std::move(path));
  }
  static SqliteCheckError access(std::string io_text) {
    return SqliteCheckError(Kind::Access, std::move(io_text));
  }
  static SqliteCheckError sqlite(std::string message) {
    return SqliteCheckError(Kind::Sqlite, std::move(message));
  }

  Kind kind() const { return kind_; }
  // The payload: first row, journal detail, companion path, I/O text or SQLite message.
  const std::string& detail() const { return detail_; }
  std::string text() const;

 private:
  SqliteCheckError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;
};

inline std::string format_sqlite_check_error(const SqliteCheckError& e) { return e.text(); }

// For "-wal", "-shm" and "-journal" in this order: anything at path + suffix (file, folder, link,
// dangling link) is UnmanagedCompanion with that path; a lookup failure other than "not found" is
// Access.
Status<SqliteCheckError> check_sqlite_companions(const std::string& database_path);

// Companions; the 20-byte header (bytes 18 and 19 both 1; both 2 is "wal"; anything else
// "unsupported header versions W/R"); the URI (UnsafePath for a path that is not absolute and
// clean or not UTF-8); a read-only immutable connection with a 5 s busy time-out; "PRAGMA
// integrity_check" whose first row must be "ok"; companions again while the connection is open.
Status<SqliteCheckError> check_client_database(const std::string& database_path);

// "file://" + "/" + each name percent-encoded; "file:///" for "/". UnsafePath for a path that
// does not begin with "/", holds a ".." name or a name that is not valid UTF-8. "." and empty
// names are dropped.
Result<std::string, SqliteCheckError> sqlite_file_uri(const std::string& absolute_path);

// Appends the query pair immutable=1 ("?" first, or "&" when the URI already has a query).
std::string append_immutable_query(std::string uri);

// The first column of the first row of "PRAGMA integrity_check" as text; further rows are not
// read. Errors (and a missing row, a value that is not UTF-8 text) are SQLite errors.
Result<std::string, SqliteCheckError> run_integrity_check(sqlite3* db);

}  // namespace qelvo::assessment
