// The quote book reads a channel's whole history on every fulfilment pass
// (every 2 s) and every queue view. This measures both over BENCH_ROWS shows
// and receipts, beside plain sqlite3 reading the same payload rows, so the
// ratio shows what decoding and the service add.
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "services/zareriva/service.h"
#include "storage/db.h"
#include "testing/plugin_fakes.h"

namespace fs = std::filesystem;
using Seconds = std::chrono::duration<double>;
using namespace qelm;

namespace {

// Reports the failure on stderr and ends the bench with status 1.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "zareriva bench: %s\n", what.c_str());
  std::exit(1);
}

void exec(sqlite3* db, const char* sql) {
  char* err = nullptr;
  // Any failing statement ends the bench, with SQLite's message when it gives one.
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) die(err ? err : "exec");
}

// Writes rows shows and rows receipts straight through SQLite, bypassing the service, so filling
// stays quick. zareriva_entries must already exist.
void fill(const std::string& path, int rows) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) die("open raw");
  exec(db, "PRAGMA journal_mode = WAL");
  // One transaction for all 2 × rows inserts commits them at once.
  exec(db, "BEGIN");
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, "INSERT INTO zareriva_entries (channel, kind, id, payload) VALUES ('bench', ?, ?, ?)", -1,
                         &st, nullptr) != SQLITE_OK)
    die(sqlite3_errmsg(db));
  // SQLITE_TRANSIENT makes SQLite copy the bound text, because the records passed in are
  // temporaries. Resetting after each step lets the one prepared statement serve every row.
  auto put = [&](std::string_view kind, const storage::ZarerivaRecord& r) {
    sqlite3_bind_text(st, 1, kind.data(), static_cast<int>(kind.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 2, r.ID.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 3, r.Payload.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(st) != SQLITE_DONE) die(sqlite3_errmsg(db));
    sqlite3_reset(st);
  };
  // Each i yields a played show and a receipt linked by RedemptionID "red-i". User names repeat
  // every 700 rows.
  for (int i = 0; i < rows; ++i) {
    std::string red = "red-" + std::to_string(i);
    zareriva::PlaybackJob job{.ID = zareriva::id(),
                              .Text = "Спасибо за поддержку канала, это показ номер " + std::to_string(i),
                              .User = "Viewer" + std::to_string(i % 700),
                              .Status = "played",
                              .CreatedAt = "2026-01-01T00:00:00.123456Z",
                              .RedemptionID = red};
    put(zareriva::kJob, zareriva::record(zareriva::kJob, job.ID, job));
    // Every receipt is both ready and done, so a fulfilment pass should find nothing to send. main
    // checks this.
    zareriva::Receipt rc{.ID = red, .RewardID = "rw", .Ready = true, .Done = true};
    put(zareriva::kReceipt, zareriva::record(zareriva::kReceipt, rc.ID, rc));
  }
  sqlite3_finalize(st);
  exec(db, "COMMIT");
  sqlite3_close(db);
}

// Steps through every payload of one kind, touching each one's bytes.
double rawRead(const std::string& path, const char* kind) {
  // Opening and preparing happen before the clock starts, so only stepping through the rows is
  // timed.
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) die("open raw");
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "SELECT payload FROM zareriva_entries WHERE channel = 'bench' AND kind = ? ORDER BY rowid",
                     -1, &st, nullptr);
  sqlite3_bind_text(st, 1, kind, -1, SQLITE_STATIC);
  size_t bytes = 0;
  auto start = std::chrono::steady_clock::now();
  while (sqlite3_step(st) == SQLITE_ROW) bytes += static_cast<size_t>(sqlite3_column_bytes(st, 0));
  double s = Seconds(std::chrono::steady_clock::now() - start).count();
  sqlite3_finalize(st);
  sqlite3_close(db);
  if (bytes == 0) die("no rows");
  return s;
}

// Returns the fastest of n runs, the one least disturbed by other load. b starts at 1e9 s, so any
// real run replaces it.
template <class F>
double best(int n, F&& f) {
  double b = 1e9;
  for (int i = 0; i < n; ++i) {
    auto start = std::chrono::steady_clock::now();
    f();
    b = std::min(b, Seconds(std::chrono::steady_clock::now() - start).count());
  }
  return b;
}

}  // namespace

int main() {
  // Defaults to 100000. atoi gives 0 for text that is not a number.
  int rows = std::getenv("BENCH_ROWS") ? std::atoi(std::getenv("BENCH_ROWS")) : 100000;
  fs::path dir = std::getenv("BENCH_DIR") ? fs::path(std::getenv("BENCH_DIR")) : fs::temp_directory_path();
  dir /= "qelm-zareriva-bench-" + std::to_string(::getpid());
  fs::create_directories(dir);
  std::string path = (dir / "app.db").string();
  {
    auto db = storage::DB::Open(path);
    if (!db) die(db.error().Message());
  }
  auto fillStart = std::chrono::steady_clock::now();
  fill(path, rows);
  std::printf("stored %d shows and %d receipts in %.1f s\n", rows, rows,
              Seconds(std::chrono::steady_clock::now() - fillStart).count());

  auto db = storage::DB::Open(path);
  if (!db) die(db.error().Message());
  auto bus = std::make_shared<qelm::testing::FakePluginBus>();
  // The channel callback returns "bench", the channel fill wrote under, so the service reads
  // exactly those rows.
  auto svc = zareriva::Service::New(*db, nullptr, bus, (dir / "zareriva.json").string(), (dir / "media").string(),
                                    [] { return std::string("bench"); });
  if (auto st = svc->Start(); !st) die(st.error().Message());

  double rawReceipts = best(3, [&] { rawRead(path, "receipt"); });
  double rawJobs = best(3, [&] { rawRead(path, "job"); });
  // A single pass is called directly, with no waiting on the 2 s timer.
  double pass = best(3, [&] { svc->fulfill(Context::Background()); });
  size_t listed = 0;
  double queue = best(3, [&] {
    auto q = svc->Queue();
    if (!q) die(q.error().Message());
    listed = q->Jobs.size();
  });
  // The queue view must list every stored show.
  if (listed != static_cast<size_t>(rows)) die("queue lists " + std::to_string(listed));
  // Every receipt was already done, so the fake bus must not have recorded any fulfilment.
  if (!bus->fulfilled.empty()) die("a fulfilled receipt was sent again");
  (void)svc->Stop();

  std::printf("plain sqlite3, %d receipt payloads: %.1f ms\n", rows, rawReceipts * 1000);
  std::printf("one fulfilment pass:                %.1f ms = %.1f x\n", pass * 1000, pass / rawReceipts);
  std::printf("plain sqlite3, %d show payloads:    %.1f ms\n", rows, rawJobs * 1000);
  std::printf("one queue view:                     %.1f ms = %.1f x\n", queue * 1000, queue / rawJobs);
  // Share of one core taken by passes every 2 s, e.g. a 30 ms pass is 1.5 %.
  std::printf("a pass runs every 2 s: %.1f %% of one core\n", pass / 2 * 100);
  fs::remove_all(dir);
  return 0;
}
