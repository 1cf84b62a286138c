// Chat-message inserts per second through DB (prepared-statement cache,
// the connection lock and the pruning check included) against bare SQLite
// inserts on a file with the same schema and the same connection settings.
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "storage/chat_store.h"
#include "storage/db.h"

namespace fs = std::filesystem;
using Seconds = std::chrono::duration<double>;

namespace {

// Measures chat-message insert throughput three ways, each on a new file whose schema DB::Open
// created: through DB::InsertChatMessage, through one raw prepared INSERT committed row by row,
// and through the same INSERT committed 256 rows at a time. main does three rounds with new files
// each time so no run inherits another's rows. It then sorts each set of rates, prints the middle
// one and the DB-to-raw ratio, and deletes the directory.
constexpr const char* kBadges = R"({"subscriber":"12","vip":"1"})";

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "db bench: %s\n", what.c_str());
  std::exit(1);
}

// Opening through DB creates the file and its tables. The handle is released on return, leaving an
// empty schema for the timed run.
std::string freshDB(const fs::path& dir, const char* name) {
  std::string path = (dir / name).string();
  auto db = qelm::storage::DB::Open(path);
  if (!db) die(db.error().Message());
  return path;
}

// The clock starts after the open, so schema and connection setup are not counted. The result is
// rows per second: for example, 20,000 rows in 2 s gives 10,000.
double throughDB(const std::string& path, int n) {
  auto db = qelm::storage::DB::Open(path);
  if (!db) die(db.error().Message());
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) {
    auto r = (*db)->InsertChatMessage("msg-" + std::to_string(i), "Viewer", "12345", "hello chat, message " + std::to_string(i),
                                      "#1E90FF", kBadges);
    if (!r) die(r.error().Message());
  }
  return n / Seconds(std::chrono::steady_clock::now() - start).count();
}

// batch > 1: that many rows a transaction, as the chat history's writer
// commits them; 1: each row its own commit.
double rawSQLite(const std::string& path, int n, int batch = 1) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK)
    die("open raw");
  for (const char* p : {"PRAGMA journal_mode = WAL", "PRAGMA busy_timeout = 5000", "PRAGMA foreign_keys = ON"})
    if (sqlite3_exec(db, p, nullptr, nullptr, nullptr) != SQLITE_OK) die(sqlite3_errmsg(db));
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db,
                         "INSERT INTO chat_messages (twitch_msg_id, user, user_id, text, color, badges_json, created_at) "
                         "VALUES (?, ?, ?, ?, ?, ?, ?)",
                         -1, &st, nullptr) != SQLITE_OK)
    die(sqlite3_errmsg(db));
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) {
    // With batch 256, transactions open at rows 0, 256, 512 and so on.
    if (batch > 1 && i % batch == 0 && sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK)
      die(sqlite3_errmsg(db));
    std::string id = "msg-" + std::to_string(i), text = "hello chat, message " + std::to_string(i);
    // The timestamp is formatted inside the timed loop for every row, so its cost is part of the
    // raw rate.
    std::string at = qelm::FormatDBTime(qelm::Clock::now());
    sqlite3_bind_text(st, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    // SQLITE_STATIC is used for literals that outlive the step. The per-row locals use
    // SQLITE_TRANSIENT because they are rebuilt each iteration.
    sqlite3_bind_text(st, 2, "Viewer", -1, SQLITE_STATIC);
    sqlite3_bind_text(st, 3, "12345", -1, SQLITE_STATIC);
    sqlite3_bind_text(st, 4, text.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 5, "#1E90FF", -1, SQLITE_STATIC);
    sqlite3_bind_text(st, 6, kBadges, -1, SQLITE_STATIC);
    sqlite3_bind_text(st, 7, at.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(st) != SQLITE_DONE) die(sqlite3_errmsg(db));
    sqlite3_reset(st);
    // A transaction closes on the last row of a batch or on the final row. With 20,000 rows that
    // makes 78 full batches of 256 and a last one of 32.
    if (batch > 1 && (i % batch == batch - 1 || i == n - 1) &&
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
      die(sqlite3_errmsg(db));
  }
  // The rate is taken before finalize and close, so teardown is not timed.
  double rate = n / Seconds(std::chrono::steady_clock::now() - start).count();
  sqlite3_finalize(st);
  sqlite3_close(db);
  return rate;
}

}  // namespace

int main(int argc, char** argv) {
  int n = argc > 1 ? std::atoi(argv[1]) : 20000;
  const char* base = std::getenv("BENCH_DIR");
  // The process id in the directory name keeps concurrent runs from sharing files.
  fs::path dir = fs::path(base ? base : fs::temp_directory_path().string()) /
                 ("qelm-db-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // Alternate the two runs so neither gets the warmer cache every time; the
  // median of three, as every benchmark of the suite gives it.
  std::vector<double> viaDB, raw, batched;
  for (int round = 0; round < 3; ++round) {
    // Each round gets three new files, so every run starts from empty tables.
    std::string a = freshDB(dir, ("db" + std::to_string(round) + ".db").c_str());
    std::string b = freshDB(dir, ("raw" + std::to_string(round) + ".db").c_str());
    std::string c = freshDB(dir, ("batched" + std::to_string(round) + ".db").c_str());
    viaDB.push_back(throughDB(a, n));
    raw.push_back(rawSQLite(b, n));
    batched.push_back(rawSQLite(c, n, 256));
  }
  std::sort(viaDB.begin(), viaDB.end());
  std::sort(raw.begin(), raw.end());
  std::sort(batched.begin(), batched.end());
  // After sorting three values, index 1 is the median.
  double median[3] = {viaDB[1], raw[1], batched[1]};
  fs::remove_all(dir);
  std::printf("chat-message inserts, %d rows per run, median of 3, directory %s\n", n,
              (base ? base : fs::temp_directory_path().c_str()));
  std::printf("%-28s %14s\n", "run", "inserts/s");
  std::printf("%-28s %14.0f\n", "DB::InsertChatMessage", median[0]);
  std::printf("%-28s %14.0f\n", "raw sqlite3 (reference)", median[1]);
  std::printf("%-28s %14.0f\n", "raw sqlite3, 256 a commit", median[2]);
  std::printf("ratio DB / raw: %.2f\n", median[0] / median[1]);
  return 0;
}
