// Statistics cost over a large history: Record of a new live donation with
// every notice rule on (record on "stream" and "all", the leader rule, five
// thresholds), and Period("all"), each as a ratio to one plain sqlite3
// aggregate (sum and count) over the same rows. Each notice check computes
// its period twice from the stored rows, so the ratio shows what that costs.
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "donstats/service.h"
#include "storage/db.h"
#include "storage/donations_store.h"

namespace fs = std::filesystem;
using Seconds = std::chrono::duration<double>;
using namespace qelm;

namespace {

// Fills a fresh database with a large donation history through raw SQLite, then times three
// operations. The yardstick is the fastest of three runs of a single sum-and-count query. The
// first operation is donstats::Service::Record of five large live donations, under a settings file
// with record, leader and five threshold notices on. The second is Period("all"), and the third a
// single read through DonationsBetween. The stream is started and the settings file written before
// the service is built; its callback counts "donate:notice" broadcasts. Each time is printed in
// milliseconds and as a multiple of the aggregate.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "donstats bench: %s\n", what.c_str());
  std::exit(1);
}

// On failure it reports SQLite's message, or "exec" when SQLite gave none.
void exec(sqlite3* db, const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) die(err ? err : "exec");
}

// Rows spread over the last two years, 500 donors, a few in the open stream.
void fill(const std::string& path, int rows, Time now) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) die("open raw");
  exec(db, "PRAGMA journal_mode = WAL");
  exec(db, "BEGIN");
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db,
                         "INSERT INTO donations (id, provider, user, user_key, message, amount, currency, amount_main, "
                         "created_at, received_at, source) VALUES (?, 'donatepay', ?, ?, 'thanks', ?, 'RUB', ?, ?, ?, "
                         "'live')",
                         -1, &st, nullptr) != SQLITE_OK)
    die(sqlite3_errmsg(db));
  // The span is 730 days. Row i lands at now - span + span·i/rows, so row 0 is exactly two years
  // back and the rows are evenly spaced. At a million rows that is one about every 63 s.
  auto span = std::chrono::hours(24 * 730);
  for (int i = 0; i < rows; ++i) {
    // i % 500 gives 500 donors of about rows/500 donations each, 2,000 at a million rows. The key
    // is the name with a lower-case first letter.
    std::string id = "donatepay:" + std::to_string(i), user = "Donor" + std::to_string(i % 500);
    std::string key = "donor" + std::to_string(i % 500);
    // Amounts run from 50 to 2,049.
    double amount = 50 + (i * 37) % 2000;
    Time at = now - span + std::chrono::duration_cast<Time::duration>(span * (static_cast<double>(i) / rows));
    std::string t = FormatDBTime(at);
    sqlite3_bind_text(st, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 2, user.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 3, key.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_double(st, 4, amount);
    sqlite3_bind_double(st, 5, amount);
    sqlite3_bind_text(st, 6, t.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 7, t.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(st) != SQLITE_DONE) die(sqlite3_errmsg(db));
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  exec(db, "COMMIT");
  sqlite3_close(db);
}

// The connection is read-only, and only the step is timed; open and prepare stay outside. The CASE
// counts amount_main when it is positive and amount otherwise.
double aggregate(const std::string& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) die("open raw");
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db,
                     "SELECT SUM(CASE WHEN amount_main > 0 THEN amount_main ELSE amount END), COUNT(*) FROM donations "
                     "WHERE excluded = 0 AND record_only = 0",
                     -1, &st, nullptr);
  auto start = std::chrono::steady_clock::now();
  if (sqlite3_step(st) != SQLITE_ROW) die(sqlite3_errmsg(db));
  double s = Seconds(std::chrono::steady_clock::now() - start).count();
  sqlite3_finalize(st);
  sqlite3_close(db);
  return s;
}

}  // namespace

int main() {
  // BENCH_ROWS is the row count, default 1,000,000.
  int rows = std::getenv("BENCH_ROWS") ? std::atoi(std::getenv("BENCH_ROWS")) : 1000000;
  fs::path dir = std::getenv("BENCH_DIR") ? fs::path(std::getenv("BENCH_DIR")) : fs::temp_directory_path();
  dir /= "qelm-donstats-bench-" + std::to_string(::getpid());
  fs::create_directories(dir);
  std::string path = (dir / "app.db").string();
  Time now = Clock::now();
  {
    // Opening here creates the schema. The handle is dropped before fill opens its raw connection.
    auto db = storage::DB::Open(path);
    if (!db) die(db.error().Message());
  }
  auto fillStart = std::chrono::steady_clock::now();
  fill(path, rows, now);
  std::printf("stored %d donations in %.1f s\n", rows, Seconds(std::chrono::steady_clock::now() - fillStart).count());

  auto db = storage::DB::Open(path);
  if (!db) die(db.error().Message());
  // The stream starts two hours back. At a million rows, fill's newest rows, roughly 114 of them,
  // fall after that start.
  if (!(*db)->StartStream(now - std::chrono::hours(2), "twitch", "bench")) die("start stream");

  donstats::Config cfg = donstats::DefaultConfig();
  cfg.Notices.Record.Periods = {"stream", "all"};
  cfg.Notices.Leader.Enabled = true;
  cfg.Notices.Leader.Periods = {"stream"};
  cfg.Thresholds.clear();
  // The list has size 0 to 4 as each id is built, so the ids come out as t-stream0, t-day1,
  // t-week2, t-month3 and t-stream4, with "stream" appearing twice.
  for (const char* p : {"stream", "day", "week", "month", "stream"})
    cfg.Thresholds.push_back({std::string("t-") + p + std::to_string(cfg.Thresholds.size()), true, "every", 1000, p,
                              "{total}", false, true, false});
  std::string cfgPath = (dir / "donate-stats.json").string();
  if (!donstats::writeJSONFile(cfgPath, donstats::ToJSON(cfg))) die("write settings");

  int notices = 0;
  // The callback counts only events named "donate:notice"; the bool adds 1 or 0.
  auto svc = std::make_shared<donstats::Service>(
      *db, [&](std::string_view e, const json&) { notices += e == "donate:notice"; }, cfgPath, nullptr);

  // ref keeps the fastest of the three aggregate runs.
  double ref = 1e9;
  for (int i = 0; i < 3; ++i) ref = std::min(ref, aggregate(path));

  const int records = 5;
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < records; ++i) {
    donations::Donation d;
    // Each donation has its own id, user and amount (100,000 plus 1,000 per step), so the five are
    // distinct records.
    d.ID = "donationalerts:bench-" + std::to_string(i);
    d.Provider = "donationalerts";
    d.User = "Bench" + std::to_string(i);
    d.Amount = 100000 + i * 1000.0;
    d.Currency = "RUB";
    d.CreatedAt = Clock::now();
    svc->Record(d);
  }
  // The result is the mean time of one Record.
  double record = Seconds(std::chrono::steady_clock::now() - start).count() / records;

  start = std::chrono::steady_clock::now();
  const int periods = 3;
  for (int i = 0; i < periods; ++i)
    if (!svc->Period("all")) die("period all");
  double all = Seconds(std::chrono::steady_clock::now() - start).count() / periods;

  start = std::chrono::steady_clock::now();
  // Run once, with the success check after the clock stops so the check isn't counted.
  auto rowsRead = (*db)->DonationsBetween(Time{}, Time{});
  double readAll = Seconds(std::chrono::steady_clock::now() - start).count();
  if (!rowsRead) die("read rows");
  std::printf("reading every row through DonationsBetween: %.1f ms = %.1f x the aggregate\n", readAll * 1000, readAll / ref);
  std::printf("plain sqlite3 aggregate (sum, count) over %d rows: %.1f ms\n", rows, ref * 1000);
  std::printf("Record with record (stream, all), leader and 5 thresholds: %.1f ms = %.1f x the aggregate (%d notices)\n",
              record * 1000, record / ref, notices);
  std::printf("Period(\"all\"): %.1f ms = %.1f x the aggregate\n", all * 1000, all / ref);
  // The directory is removed only on a normal finish; die leaves it behind.
  fs::remove_all(dir);
  return 0;
}
