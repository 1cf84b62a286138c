/*
 * Opens the application's SQLite file, checks that each connection setting took effect, brings the
 * schema up to date and serialises every call on the one connection. The mutex mu_ is paired with
 * owner_, the id of the thread that holds it, so that a call from the holding thread fails with an
 * error instead of deadlocking. Each pending migration runs in its own transaction and is recorded
 * in schema_migrations together with the time it was applied.
 */
#include "storage/db.h"
#include "storage/sqlite.h"

#include <set>

namespace qelm::storage {

std::string dbTime(Time t) { return FormatDBTime(t); }

Time parseDBTime(std::string_view s) {
  auto t = ParseDBTime(s);
  // Unparsable text falls back to the zero Time rather than failing.
  return t ? *t : Time{};
}

namespace detail {

// Wraps text in % and puts a backslash before \, % and _ so that they match literally; for
// example, 50%_off becomes %50\%\_off%. The LIKE that uses the result needs ESCAPE '\' for these
// backslashes to act as escapes.
std::string likeContains(std::string_view text) {
  std::string out = "%";
  for (char c : text) {
    if (c == '\\' || c == '%' || c == '_') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('%');
  return out;
}

}  // namespace detail

// lock_ is declared after db_, so the mutex is taken before owner_ is set; owner_ is cleared in
// the destructor body, before lock_ is destroyed and the mutex is released.
DB::Hold::Hold(DB& db) : db_(db), lock_(db.mu_) { db_.owner_.store(std::this_thread::get_id()); }

DB::Hold::~Hold() { db_.owner_.store(std::thread::id{}); }

// The owner check comes first because locking the non-recursive mutex again from the same thread
// would deadlock. The closed check runs after locking, so a concurrent Close cannot reset conn_
// between the check and its use; on failure, h is destroyed and the lock is released.
Result<std::unique_ptr<DB::Hold>> DB::hold() {
  if (owner_.load() == std::this_thread::get_id())
    return Fail("sql: database called again while this thread holds the connection");
  auto h = std::make_unique<Hold>(*this);
  if (!conn_) return Fail("sql: database is closed");
  return h;
}

Time DB::now() const { return clock_(); }

// Taking mu_ makes SetClock wait for any call that holds the connection.
void DB::SetClock(ClockFn clock) {
  std::lock_guard lock(mu_);
  clock_ = std::move(clock);
}

DB::~DB() { (void)Close(); }

Status DB::Close() {
  // Close takes mu_ too, so it carries the same reentry guard and waits for the current holder
  // before dropping the connection.
  if (owner_.load() == std::this_thread::get_id())
    return Fail("sql: database called again while this thread holds the connection");
  std::lock_guard lock(mu_);
  conn_.reset();
  return {};
}

Result<std::shared_ptr<DB>> DB::Open(const std::string& path) { return OpenWith(path, Migrations()); }

Result<std::shared_ptr<DB>> DB::OpenWith(const std::string& path, const std::vector<Migration>& migrations) {
  std::string p = path;
  // Backslashes become slashes, so C:\data\app.db is opened as C:/data/app.db.
  for (char& ch : p)
    if (ch == '\\') ch = '/';
  auto conn = Conn::Open(p);
  if (!conn) {
    // The file itself is the first thing the journal setting touches.
    auto code = conn.error().As<SqliteCode>();
    // Extended SQLite result codes keep the primary code in their low 8 bits.
    bool file = code && (code->code & 0xff) == 14;  // SQLITE_CANTOPEN
    return FailWrap(file ? "pragma journal_mode" : "open sqlite", conn.error());
  }
  // The constructor is private, so std::make_shared cannot reach it.
  std::shared_ptr<DB> db(new DB());
  db->conn_ = std::move(*conn);
  Conn& c = *db->conn_;

  // Each setting is read back: SQLite ignores some pragmas silently (WAL on
  // a file system without shared memory, for one).
  auto pragma = [&](std::string_view set, std::string_view get, std::string_view want,
                    std::string_view name) -> Status {
    auto run = [&](std::string_view sql) -> Result<std::string> {
      auto st = c.Prepare(sql);
      if (!st) return std::unexpected(st.error());
      auto row = st->Step();
      if (!row) return std::unexpected(row.error());
      std::string v = *row ? st->Text(0) : std::string();
      if (auto r = st->Exec(); !r) return std::unexpected(r.error());
      return v;
    };
    // The get statement runs only if the set statement succeeded, and its value is compared as
    // text: busy_timeout must read back exactly 5000.
    auto r = run(set);
    if (r) r = run(get);
    if (!r) return FailWrap(fmt::format("pragma {}", name), r.error());
    if (*r != want) return Failf("pragma {}: value is {}, want {}", name, Quote(*r), Quote(want));
    return {};
  };
  // Each step runs only when every earlier one succeeded.
  Status st = pragma("PRAGMA journal_mode = WAL", "PRAGMA journal_mode", "wal", "journal_mode");
  if (st) st = pragma("PRAGMA busy_timeout = 5000", "PRAGMA busy_timeout", "5000", "busy_timeout");
  if (st) st = pragma("PRAGMA foreign_keys = ON", "PRAGMA foreign_keys", "1", "foreign_keys");
  if (st) st = db->migrate(migrations);
  if (!st) {
    // Dropping the connection here means the destructor's Close of the discarded db finds nothing
    // left to close.
    db->conn_.reset();
    return std::unexpected(st.error());
  }
  return db;
}

Status DB::migrate(const std::vector<Migration>& migrations) {
  Conn& c = *conn_;
  if (auto r = c.ExecScript(
          "CREATE TABLE IF NOT EXISTS schema_migrations (version INTEGER PRIMARY KEY, applied_at TEXT NOT NULL)");
      !r)
    return FailWrap("create schema_migrations", r.error());
  // Versions are tested individually rather than by a maximum, so a missing version that lies
  // between recorded ones still runs.
  std::set<int64_t> applied;
  {
    auto st = c.Prepare("SELECT version FROM schema_migrations");
    if (!st) return FailWrap("read schema_migrations", st.error());
    for (;;) {
      auto row = st->Step();
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      applied.insert(st->Int(0));
    }
  }
  for (const auto& m : migrations) {
    if (applied.contains(m.version)) continue;
    // A return before Commit leaves this version uncommitted. The failed-migration test expects
    // the version's tables and its record to be absent afterwards, while earlier versions stay.
    auto tx = Tx::Begin(c);
    if (!tx) return std::unexpected(tx.error());
    if (auto r = c.ExecScript(m.statements); !r) return FailWrap(fmt::format("migration {}", m.version), r.error());
    auto rec = c.Prepare("INSERT INTO schema_migrations (version, applied_at) VALUES (?, ?)");
    Status recorded = rec ? rec->BindAll(static_cast<int64_t>(m.version), nowText()).Exec()
                          : Status(std::unexpected(rec.error()));
    if (!recorded) return FailWrap(fmt::format("record migration {}", m.version), recorded.error());
    if (auto r = tx->Commit(); !r) return r;
  }
  return {};
}

}  // namespace qelm::storage
