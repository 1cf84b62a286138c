#pragma once
// A thin RAII layer over the system SQLite library. Every statement is
// prepared once per connection and reused; values only ever reach SQL
// through bound parameters.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace qelm::storage {

// The SQLite result code behind a database error (SQLITE_CONSTRAINT, ...).
struct SqliteCode {
  int code = 0;
};

// The one not-found error: "sql: no rows in result set".
Error ErrNoRows();
bool IsNoRows(const Error& err);

class Conn;

// A prepared statement borrowed from its connection's cache; giving it back
// (destruction) resets it and clears its bindings, so no cursor outlives the
// operation that opened it.
class Stmt {
 public:
  Stmt() = default;
  Stmt(Conn* conn, sqlite3_stmt* stmt, bool cached) : conn_(conn), stmt_(stmt), cached_(cached) {}
  ~Stmt();
  Stmt(Stmt&& o) noexcept;
  Stmt& operator=(Stmt&& o) noexcept;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  // Parameters are 1-based, as in SQLite.
  Stmt& Bind(int idx, int64_t v);
  Stmt& Bind(int idx, int v) { return Bind(idx, static_cast<int64_t>(v)); }
  Stmt& Bind(int idx, bool v) { return Bind(idx, static_cast<int64_t>(v ? 1 : 0)); }
  Stmt& Bind(int idx, double v);
  Stmt& Bind(int idx, std::string_view v);
  Stmt& Bind(int idx, const std::string& v) { return Bind(idx, std::string_view(v)); }
  Stmt& Bind(int idx, const char* v) { return Bind(idx, std::string_view(v)); }

  template <class... Args>
  Stmt& BindAll(const Args&... args) {
    int i = 0;
    (Bind(++i, args), ...);
    return *this;
  }

  // true while a row is available, false once done.
  Result<bool> Step();
  // Steps to the end, ignoring rows.
  Status Exec();
  // Runs a one-row, one-column query; no row gives ErrNoRows().
  Result<int64_t> OneInt();

  int64_t Int(int col) const;
  double Double(int col) const;
  std::string Text(int col) const;

 private:
  void release();
  Conn* conn_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  bool cached_ = false;
  Status bindErr_;
};

class Conn {
 public:
  // Opens (creating) the file.
  static Result<std::unique_ptr<Conn>> Open(const std::string& path);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  Result<Stmt> Prepare(std::string_view sql);
  // Runs a text of one or more statements without parameters (the
  // migrations' own fixed text only).
  Status ExecScript(std::string_view sql);
  int64_t LastInsertRowID() const;
  int Changes() const;

 private:
  explicit Conn(sqlite3* db) : db_(db) {}
  friend class Stmt;
  friend class Tx;
  sqlite3* db_ = nullptr;
  std::map<std::string, sqlite3_stmt*, std::less<>> cache_;
};

// Rolls back unless committed.
class Tx {
 public:
  static Result<Tx> Begin(Conn& conn);
  Tx(Tx&& o) noexcept : conn_(o.conn_) { o.conn_ = nullptr; }
  Tx& operator=(Tx&&) = delete;
  ~Tx();
  Status Commit();
  void Rollback();

 private:
  explicit Tx(Conn& c) : conn_(&c) {}
  Conn* conn_;
};

}  // namespace qelm::storage
