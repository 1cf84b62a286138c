/*
 * Wraps the SQLite C library in move-only handles. Conn owns the database handle and a cache of
 * prepared statements keyed by SQL text. Prepare lends out a Stmt that either returns its
 * statement to that cache or finalizes it on destruction. Tx runs BEGIN IMMEDIATE, COMMIT and
 * ROLLBACK through the same cache. Every error carries the SQLite result code as a SqliteCode
 * detail.
 */
#include "storage/sqlite.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

namespace qelm::storage {

namespace {

// db is null when sqlite3_open_v2 gave no handle, so the text then comes from the result code
// alone.
Error SqliteError(sqlite3* db, int rc) {
  const char* msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  return Error("sqlite", msg ? msg : sqlite3_errstr(rc)).WithDetail(SqliteCode{rc});
}

}  // namespace

Error ErrNoRows() { return Error(std::string(kind::kNotFound), "sql: no rows in result set"); }
// Matches any error of kind kNotFound, not only the one ErrNoRows builds.
bool IsNoRows(const Error& err) { return err.Is(kind::kNotFound); }

Stmt::~Stmt() { release(); }

Stmt::Stmt(Stmt&& o) noexcept
    : conn_(o.conn_), stmt_(o.stmt_), cached_(o.cached_), bindErr_(std::move(o.bindErr_)) {
  // Only stmt_ is cleared, which is enough to make the moved-from object's release() a no-op.
  o.stmt_ = nullptr;
}

Stmt& Stmt::operator=(Stmt&& o) noexcept {
  if (this != &o) {
    release();
    conn_ = o.conn_;
    stmt_ = o.stmt_;
    cached_ = o.cached_;
    bindErr_ = std::move(o.bindErr_);
    o.stmt_ = nullptr;
  }
  return *this;
}

// A cached statement goes back to the connection's cache reset and unbound, ready for the next
// Prepare of the same text; an uncached one is finalized.
void Stmt::release() {
  if (!stmt_) return;
  if (cached_) {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  } else {
    sqlite3_finalize(stmt_);
  }
  stmt_ = nullptr;
}

Stmt& Stmt::Bind(int idx, int64_t v) {
  int rc = sqlite3_bind_int64(stmt_, idx, v);
  // bindErr_ holds a value only until the first failure, so only the first bind error is kept;
  // later binds still run.
  if (rc != SQLITE_OK && bindErr_) bindErr_ = std::unexpected(SqliteError(conn_->db_, rc));
  return *this;
}

Stmt& Stmt::Bind(int idx, double v) {
  int rc = sqlite3_bind_double(stmt_, idx, v);
  if (rc != SQLITE_OK && bindErr_) bindErr_ = std::unexpected(SqliteError(conn_->db_, rc));
  return *this;
}

Stmt& Stmt::Bind(int idx, std::string_view v) {
  // A default string_view has a null data(), so "" is bound instead; SQLITE_TRANSIENT makes SQLite
  // copy the text, so the view need not outlive the call.
  int rc = sqlite3_bind_text64(stmt_, idx, v.data() ? v.data() : "", v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK && bindErr_) bindErr_ = std::unexpected(SqliteError(conn_->db_, rc));
  return *this;
}

Result<bool> Stmt::Step() {
  // A recorded bind failure is reported here, before the statement runs with a missing parameter.
  if (!bindErr_) return std::unexpected(bindErr_.error());
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(SqliteError(conn_->db_, rc));
}

Status Stmt::Exec() {
  for (;;) {
    auto r = Step();
    if (!r) return std::unexpected(r.error());
    if (!*r) return {};
  }
}

Result<int64_t> Stmt::OneInt() {
  auto r = Step();
  if (!r) return std::unexpected(r.error());
  if (!*r) return std::unexpected(ErrNoRows());
  // Only the first row's first column is read; the statement is not stepped further, and release()
  // resets it.
  return Int(0);
}

int64_t Stmt::Int(int col) const { return sqlite3_column_int64(stmt_, col); }
double Stmt::Double(int col) const { return sqlite3_column_double(stmt_, col); }

std::string Stmt::Text(int col) const {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  // A NULL column gives an empty string.
  if (!p) return {};
  // The length comes from sqlite3_column_bytes, so text with embedded NUL bytes is kept whole.
  return std::string(p, static_cast<size_t>(sqlite3_column_bytes(stmt_, col)));
}

Result<std::unique_ptr<Conn>> Conn::Open(const std::string& path) {
  sqlite3* db = nullptr;
  // The database holds chat and donors: a new file is this account's only
  // (its journal files take the same mode).
  if (!path.empty() && path != ":memory:" && !path.starts_with("file:")) {
    // O_EXCL leaves an existing file untouched; any failure here is ignored and sqlite3_open_v2
    // below opens or creates the file.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
  }
  int rc = sqlite3_open_v2(path.c_str(), &db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    Error err = SqliteError(db, rc);
    // SQLite can hand back a handle even when opening fails, and it must still be closed.
    sqlite3_close_v2(db);
    return Fail(err);
  }
  // Errors then carry extended codes (such as SQLITE_CONSTRAINT_UNIQUE) in SqliteCode.
  sqlite3_extended_result_codes(db, 1);
  return std::unique_ptr<Conn>(new Conn(db));
}

Conn::~Conn() {
  // Cached statements are finalized before the close. sqlite3_close_v2 keeps the handle alive
  // until any statements still out are finalized too.
  for (auto& [sql, stmt] : cache_) sqlite3_finalize(stmt);
  cache_.clear();
  sqlite3_close_v2(db_);
}

// The cache lookup uses the transparent comparator, so a string_view key needs no copy.
Result<Stmt> Conn::Prepare(std::string_view sql) {
  auto it = cache_.find(sql);
  if (it != cache_.end()) {
    // A statement still stepping (a caller streaming rows) is not shared.
    if (!sqlite3_stmt_busy(it->second)) return Stmt(this, it->second, true);
    sqlite3_stmt* fresh = nullptr;
    // The duplicate is prepared without the persistent flag and is never cached; its Stmt
    // finalizes it on release.
    int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &fresh, nullptr);
    if (rc != SQLITE_OK) return std::unexpected(SqliteError(db_, rc));
    return Stmt(this, fresh, false);
  }
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt,
                              nullptr);
  if (rc != SQLITE_OK) return std::unexpected(SqliteError(db_, rc));
  // Only the first preparation of a given text is stored; it stays cached until the Conn is
  // destroyed.
  cache_.emplace(std::string(sql), stmt);
  return Stmt(this, stmt, true);
}

Status Conn::ExecScript(std::string_view sql) {
  // sqlite3_exec needs a NUL-terminated string, which a string_view need not provide.
  std::string text(sql);
  char* msg = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &msg);
  if (rc != SQLITE_OK) {
    std::string m = msg ? msg : sqlite3_errstr(rc);
    sqlite3_free(msg);
    return Fail(Error("sqlite", m).WithDetail(SqliteCode{rc}));
  }
  return {};
}

int64_t Conn::LastInsertRowID() const { return sqlite3_last_insert_rowid(db_); }
// The row count of the most recent INSERT, UPDATE or DELETE on this connection. An ON CONFLICT DO
// NOTHING that skipped its row gives 0.
int Conn::Changes() const { return sqlite3_changes(db_); }

Result<Tx> Tx::Begin(Conn& conn) {
  // IMMEDIATE takes the write lock at once, so later writes in the transaction do not fail with
  // SQLITE_BUSY when a read lock would need upgrading.
  auto st = conn.Prepare("BEGIN IMMEDIATE");
  if (!st) return std::unexpected(st.error());
  if (auto r = st->Exec(); !r) return std::unexpected(r.error());
  return Tx(conn);
}

// A moved-from, committed or rolled-back Tx has a null conn_, so this does nothing for it.
Tx::~Tx() { Rollback(); }

Status Tx::Commit() {
  if (!conn_) return Fail("sql: transaction has already been committed or rolled back");
  auto st = conn_->Prepare("COMMIT");
  if (!st) return std::unexpected(st.error());
  auto r = st->Exec();
  if (!r) return r;  // the destructor rolls back what is left
  // conn_ is cleared only on success; after a failed COMMIT the destructor still runs Rollback.
  conn_ = nullptr;
  return {};
}

void Tx::Rollback() {
  if (!conn_) return;
  // A failed COMMIT may already have ended the transaction.
  if (!sqlite3_get_autocommit(conn_->db_)) {
    // Errors from ROLLBACK are dropped; conn_ is cleared either way, so it is never retried.
    if (auto st = conn_->Prepare("ROLLBACK")) (void)st->Exec();
  }
  conn_ = nullptr;
}

}  // namespace qelm::storage
