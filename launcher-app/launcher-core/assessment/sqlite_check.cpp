#include "launcher-core/assessment/sqlite_check.hpp"

#include <curl/curl.h>
#include <sqlite3.h>

#include <array>
#include <memory>
#include <string_view>

#include "launcher-core/files/content_file_error.hpp"
#include "launcher-core/files/safe_paths.hpp"
#include "platform/base/utf8.hpp"
#include "platform/os/fd.hpp"
#include "platform/os/file_status.hpp"
#include "platform/os/nofollow.hpp"

namespace qelvo::assessment {
namespace {

constexpr std::array<std::string_view, 3> kCompanionSuffixes{"-wal", "-shm", "-journal"};
constexpr std::size_t kHeaderBytes = 20;

// The I/O error's own text for a failure of the safe-file layer.
std::string io_text(const files::ContentFileError& e) {
  return e.kind == files::ContentFileError::Kind::Io ? e.io.text() : e.text();
}

// The file's first 20 bytes, read through a read-only handle that is closed before returning.
Result<std::array<unsigned char, kHeaderBytes>, SqliteCheckError> read_header(
    const std::string& path) {
  auto file = files::open_regular_file(path);
  if (!file) return err(SqliteCheckError::access(io_text(file.error())));
  std::array<unsigned char, kHeaderBytes> header{};
  auto n = platform::pread_full(file->fd.get(), header.data(), header.size(), 0);
  if (!n) return err(SqliteCheckError::access(n.error().text()));
  if (*n < header.size()) return err(SqliteCheckError::access("unexpected end of file"));
  return header;
}

Status<SqliteCheckError> check_journal_format(const std::array<unsigned char, kHeaderBytes>& h) {
  const unsigned write_version = h[18];
  const unsigned read_version = h[19];
  if (write_version == 1 && read_version == 1) return ok_unit;
  if (write_version == 2 && read_version == 2) return err(SqliteCheckError::wal());
  return err(SqliteCheckError::header_versions(write_version, read_version));
}

// Every byte outside A-Z a-z 0-9 - . _ ~ as %XX.
std::string percent_encode(std::string_view name) {
  std::unique_ptr<char, decltype(&curl_free)> escaped(
      curl_easy_escape(nullptr, name.data(), static_cast<int>(name.size())), &curl_free);
  return escaped ? std::string(escaped.get()) : std::string();
}

struct CloseConnection {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using Connection = std::unique_ptr<sqlite3, CloseConnection>;

struct FinalizeStatement {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};

std::string message_of(sqlite3* db, int rc) {
  return db ? std::string(sqlite3_errmsg(db)) : std::string(sqlite3_errstr(rc));
}

}  // namespace

SqliteCheckError SqliteCheckError::header_versions(unsigned write_version, unsigned read_version) {
  return SqliteCheckError(Kind::UnsupportedJournalFormat,
                          "unsupported header versions " + std::to_string(write_version) + "/" +
                              std::to_string(read_version));
}

std::string SqliteCheckError::text() const {
  switch (kind_) {
    case Kind::UnsafePath:
      return "the SQLite path is unsafe";
    case Kind::IntegrityFailed:
      return "SQLite integrity check failed: " + detail_;
    case Kind::UnsupportedJournalFormat:
      return "SQLite uses unsupported journal format: " + detail_;
    case Kind::UnmanagedCompanion:
      return "SQLite has an unmanaged companion file: " + files::display_path(detail_);
    case Kind::Access:
      return "could not access SQLite: " + detail_;
    case Kind::Sqlite:
      return "SQLite error: " + detail_;
  }
  return {};
}

Status<SqliteCheckError> check_sqlite_companions(const std::string& database_path) {
  for (std::string_view suffix : kCompanionSuffixes) {
    std::string companion = database_path + std::string(suffix);
    auto st = platform::own_status(companion);
    if (st) return err(SqliteCheckError::unmanaged_companion(std::move(companion)));
    if (!st.error().is_not_found()) return err(SqliteCheckError::access(st.error().text()));
  }
  return ok_unit;
}

Result<std::string, SqliteCheckError> sqlite_file_uri(const std::string& absolute_path) {
  if (absolute_path.empty() || absolute_path.front() != '/') {
    return err(SqliteCheckError::unsafe_path());
  }
  std::string uri = "file://";
  std::size_t names = 0;
  for (const std::string& name : platform::path_names(absolute_path)) {
    if (name == ".") continue;
    if (name == ".." || !utf8::is_valid(name)) return err(SqliteCheckError::unsafe_path());
    std::string encoded = percent_encode(name);
    if (encoded.empty()) return err(SqliteCheckError::unsafe_path());
    uri += '/';
    uri += encoded;
    ++names;
  }
  if (names == 0) uri += '/';
  return uri;
}

std::string append_immutable_query(std::string uri) {
  uri += uri.find('?') == std::string::npos ? '?' : '&';
  uri += "immutable=1";
  return uri;
}

Result<std::string, SqliteCheckError> run_integrity_check(sqlite3* db) {
  sqlite3_stmt* raw = nullptr;
  int rc = sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &raw, nullptr);
  std::unique_ptr<sqlite3_stmt, FinalizeStatement> statement(raw);
  if (rc != SQLITE_OK) return err(SqliteCheckError::sqlite(message_of(db, rc)));
  rc = sqlite3_step(statement.get());
  if (rc == SQLITE_DONE) return err(SqliteCheckError::sqlite("query returned no rows"));
  if (rc != SQLITE_ROW) return err(SqliteCheckError::sqlite(message_of(db, rc)));
  if (sqlite3_column_type(statement.get(), 0) != SQLITE_TEXT) {
    return err(SqliteCheckError::sqlite("integrity check answered a value that is not text"));
  }
  const auto* bytes = sqlite3_column_text(statement.get(), 0);
  const int length = sqlite3_column_bytes(statement.get(), 0);
  std::string first(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length));
  sqlite3_reset(statement.get());
  if (!utf8::is_valid(first)) {
    return err(SqliteCheckError::sqlite("integrity check answered text that is not UTF-8"));
  }
  return first;
}

Status<SqliteCheckError> check_client_database(const std::string& database_path) {
  if (auto companions = check_sqlite_companions(database_path); !companions) return companions;
  auto header = read_header(database_path);
  if (!header) return err(std::move(header).error());
  if (auto format = check_journal_format(*header); !format) return format;

  auto uri = sqlite_file_uri(database_path);
  if (!uri) return err(std::move(uri).error());
  const std::string immutable_uri = append_immutable_query(std::move(*uri));

  sqlite3* raw = nullptr;
  const int flags = SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX |
                    SQLITE_OPEN_EXRESCODE | SQLITE_OPEN_NOFOLLOW;
  const int rc = sqlite3_open_v2(immutable_uri.c_str(), &raw, flags, nullptr);
  Connection db(raw);
  if (rc != SQLITE_OK) return err(SqliteCheckError::sqlite(message_of(db.get(), rc)));
  if (int busy = sqlite3_busy_timeout(db.get(), 5000); busy != SQLITE_OK) {
    return err(SqliteCheckError::sqlite(message_of(db.get(), busy)));
  }

  auto first_row = run_integrity_check(db.get());
  if (!first_row) return err(std::move(first_row).error());
  if (*first_row != "ok") return err(SqliteCheckError::integrity_failed(std::move(*first_row)));
  return check_sqlite_companions(database_path);
}

}  // namespace qelvo::assessment
