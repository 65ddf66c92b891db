/*
 * Wraps one SQLite connection and turns its failures into DbError. Db prepares each SQL text once
 * and keeps the statement until it is destroyed, while a Query borrows that statement to bind,
 * step and read columns, and resets it when it ends. Column values are copied out, so they outlive
 * the step that produced them.
 */
#include "sim/database.hpp"

#include <cstring>

#include <sqlite3.h>

namespace platform::sim {

namespace {

constexpr int kBusyTimeoutMs = 10000;

[[noreturn]] void throw_error(sqlite3* db, int rc) {
  throw DbError(rc, std::string("sqlite: ") + (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)));
}

void check(sqlite3* db, int rc) {
  if (rc != SQLITE_OK) throw_error(db, rc);
}

}  // namespace

// The statement belongs to Db, so it is reset here and not finalized. Left unreset, a half-read
// SELECT would keep its read transaction open, and old bindings would reach the next user of the
// cached statement.
Query::~Query() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

Query& Query::bind(int index, std::int64_t value) {
  check(db_, sqlite3_bind_int64(stmt_, index, value));
  return *this;
}

Query& Query::bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the text now, so the caller's string may be gone before
  // step().
  check(db_, sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT));
  return *this;
}

Query& Query::bind(int index, std::span<const std::byte> blob) {
  // A zero-length blob must still be a blob, not NULL.
  static const std::byte empty{};
  const void* data = blob.empty() ? &empty : blob.data();
  check(db_, sqlite3_bind_blob64(stmt_, index, data, blob.size(), SQLITE_TRANSIENT));
  return *this;
}

Query& Query::bind(int index, Null) {
  check(db_, sqlite3_bind_null(stmt_, index));
  return *this;
}

bool Query::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  throw_error(db_, rc);
}

void Query::run() {
  while (step()) {
  }
}

void Query::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

bool Query::is_null(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

std::int64_t Query::integer(int column) const { return sqlite3_column_int64(stmt_, column); }

std::string Query::text(int column) const {
  // The text is fetched before its length, because fetching may convert the value and change its
  // byte count. NULL gives an empty string; optional_text keeps the two apart.
  auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  int n = sqlite3_column_bytes(stmt_, column);
  return p ? std::string(p, static_cast<std::size_t>(n)) : std::string();
}

std::vector<std::byte> Query::blob(int column) const {
  const void* p = sqlite3_column_blob(stmt_, column);
  int n = sqlite3_column_bytes(stmt_, column);
  std::vector<std::byte> out(static_cast<std::size_t>(n));
  if (n > 0) std::memcpy(out.data(), p, out.size());
  return out;
}

std::optional<std::int64_t> Query::optional_integer(int column) const {
  if (is_null(column)) return std::nullopt;
  return integer(column);
}

std::optional<std::string> Query::optional_text(int column) const {
  if (is_null(column)) return std::nullopt;
  return text(column);
}

Db::Db(const std::filesystem::path& file) {
  // NOMUTEX leaves out SQLite's own locking of the connection, so two threads must not use one Db
  // at the same time.
  int rc =
      sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    std::string message = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    // A failed open can still leave a handle, which holds the message and must be closed here, as
    // the destructor does not run when the constructor throws.
    sqlite3_close(db_);
    db_ = nullptr;
    throw DbError(rc, "sqlite: " + message);
  }
  sqlite3_busy_timeout(db_, kBusyTimeoutMs);
  exec("PRAGMA journal_mode=WAL");
  exec("PRAGMA synchronous=NORMAL");
  exec("PRAGMA foreign_keys=ON");
}

Db::~Db() {
  // Statements go first, since sqlite3_close refuses to close a connection that still has some.
  for (auto& [sql, stmt] : statements_) sqlite3_finalize(stmt);
  if (db_) sqlite3_close(db_);
}

void Db::exec(std::string_view sql) {
  std::string text(sql);
  char* error = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &error);
  if (rc != SQLITE_OK) {
    std::string message = error ? error : sqlite3_errstr(rc);
    sqlite3_free(error);
    throw DbError(rc, "sqlite: " + message);
  }
}

// Two live Query objects with the same SQL text share one statement and would disturb each other's
// position and bindings, so finish one before starting the next.
Query Db::query(std::string_view sql) {
  auto it = statements_.find(sql);
  if (it == statements_.end()) {
    sqlite3_stmt* stmt = nullptr;
    check(db_,
          sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt, nullptr));
    it = statements_.emplace(std::string(sql), stmt).first;
  }
  return Query(db_, it->second);
}

std::int64_t Db::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

int Db::changes() const { return sqlite3_changes(db_); }

}  // namespace platform::sim
