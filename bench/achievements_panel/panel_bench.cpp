// The panel's read-only queries at the size of a big channel: Overview (the
// viewer count, the holders per achievement and the streamer's grants) and
// SearchViewers with a substring that many viewers match and one that few
// do, through the service and as the bare SQL statements they run, on one
// synthetic database of 300k viewers and 2M grants.
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "services/achievements/catalog.h"
#include "services/achievements/service.h"
#include "storage/db.h"

namespace fs = std::filesystem;
using namespace qelm;
using Steady = std::chrono::steady_clock;

namespace {

// Viewer ids run from 100000 to 399999, and the Overview check below expects its viewer count to
// equal this number.
constexpr int kViewers = 300000;
// Grant n goes to viewer n % kViewers in round n / kViewers. With 2M grants there are six full
// rounds (1.8M) plus 200k in a seventh, so viewers 0 to 199999 get seven grants and the rest get
// six.
constexpr int kGrants = 2000000;
// With 15 sorted timings, the median is ms[7], and the p95 index is min(14, 15*95/100 = 14), which
// makes p95 the slowest round.
constexpr int kRounds = 15;

// Exits the whole process, so every failed check or mismatch ends the bench instead of returning
// to the caller.
[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "achievements panel bench: %s\n", what.c_str());
  std::exit(1);
}

// SQLITE_ROW and SQLITE_DONE count as success, so the same check covers open, exec, prepare and
// step results.
void check(sqlite3* db, int rc, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) fail(std::string(what) + ": " + sqlite3_errmsg(db));
}

// Viewers with a user id each, their grants spread over the viewer
// achievements (2M / 300k: six or seven each), the streamer holding a few.
void seed(const std::string& path) {
  {
    // The wrapper handle is dropped at the end of this scope, before the raw connection below
    // opens the same file and writes into that schema.
    auto db = storage::DB::Open(path);  // the schema as the program makes it
    if (!db) fail(db.error().Message());
  }
  sqlite3* db = nullptr;
  check(db, sqlite3_open(path.c_str(), &db), "open");
  // A single transaction around all 2.3M inserts, so that each step does not commit on its own.
  check(db, sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), "begin");
  sqlite3_stmt* v = nullptr;
  // ?1 fills both subject and user_id, and ?2 fills both login and name_key, so five bindings
  // cover seven columns.
  check(db,
        sqlite3_prepare_v2(db,
                           "INSERT INTO ach_viewers (subject, user_id, login, name, name_key, first_seen, last_seen) "
                           "VALUES (?1, ?1, ?2, ?3, ?2, ?4, ?5)",
                           -1, &v, nullptr),
        "prepare viewers");
  for (int i = 0; i < kViewers; ++i) {
    const std::string id = std::to_string(100000 + i), login = "viewer" + std::to_string(i),
                      name = "Viewer" + std::to_string(i);
    char first[32], last[32];
    // Dates cycle with i: for example, i = 13 gives first_seen 2025-02-14, and its last_seen hour
    // is 13.
    std::snprintf(first, sizeof first, "2025-%02d-%02dT10:00:00Z", 1 + i % 12, 1 + i % 28);
    std::snprintf(last, sizeof last, "2026-%02d-%02dT%02d:00:00Z", 1 + i % 12, 1 + i % 28, i % 24);
    // Resetting lets the one prepared statement be reused for every row with fresh bindings.
    sqlite3_reset(v);
    sqlite3_bind_text(v, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(v, 2, login.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(v, 3, name.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(v, 4, first, -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(v, 5, last, -1, SQLITE_TRANSIENT);
    check(db, sqlite3_step(v), "insert viewer");
  }
  sqlite3_finalize(v);

  std::vector<std::string> viewerIDs, streamerIDs;
  // Builtins are split by the For of their metric: streamer metrics go to streamerIDs, and
  // anything else, including an achievement whose metric is not found, goes to viewerIDs.
  for (const auto& a : achievements::Builtins()) {
    auto m = achievements::metricByID(a.Metric);
    (m && m->For == "streamer" ? streamerIDs : viewerIDs).push_back(a.ID);
  }
  sqlite3_stmt* g = nullptr;
  check(db,
        sqlite3_prepare_v2(db,
                           "INSERT INTO ach_granted (subject, achievement_id, name, granted_at, stream_id, notified) "
                           "VALUES (?1, ?2, ?3, ?4, ?5, 1)",
                           -1, &g, nullptr),
        "prepare grants");
  // n sets both the timestamp and the stream: n = 7 gives 2026-08-08T07:07:00Z with stream 7, and
  // every fifth n gets stream_id -1.
  auto grant = [&](const std::string& subject, const std::string& id, const std::string& name, int n) {
    char at[32];
    std::snprintf(at, sizeof at, "2026-%02d-%02dT%02d:%02d:00Z", 1 + n % 12, 1 + n % 28, n % 24, n % 60);
    sqlite3_reset(g);
    sqlite3_bind_text(g, 1, subject.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(g, 2, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(g, 3, name.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(g, 4, at, -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(g, 5, n % 5 == 0 ? -1 : n % 300);
    check(db, sqlite3_step(g), "insert grant");
  };
  for (int n = 0; n < kGrants; ++n) {
    // Offsetting by round gives a viewer a different achievement each round, as long as there are
    // more viewer achievements than rounds.
    const int viewer = n % kViewers, round = n / kViewers;
    grant(std::to_string(100000 + viewer), viewerIDs[(round + viewer) % viewerIDs.size()],
          "Viewer" + std::to_string(viewer), n);
  }
  // Only every third streamer achievement is granted, and its index stands in for n to set the
  // timestamp.
  for (size_t i = 0; i < streamerIDs.size(); i += 3) grant("#streamer", streamerIDs[i], "", static_cast<int>(i));
  sqlite3_finalize(g);
  check(db, sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), "commit");
  sqlite3_close(db);
}

struct Timing {
  double median = 0, p95 = 0, min = 0;
};

Timing measure(const std::function<void()>& fn) {
  fn();  // the first run warms the page cache
  std::vector<double> ms;
  for (int i = 0; i < kRounds; ++i) {
    auto t0 = Steady::now();
    fn();
    ms.push_back(std::chrono::duration<double, std::milli>(Steady::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  // Returns median, p95 and min, in that order, from the sorted millisecond list.
  return {ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 95 / 100)], ms.front()};
}

// Every row of the statement with its parameters bound as text; the
// number of rows.
int64_t rows(sqlite3* db, const char* sql, const std::vector<std::string>& args = {}) {
  // The SQL text itself is passed as the error label, so a failing statement names itself.
  sqlite3_stmt* st = nullptr;
  check(db, sqlite3_prepare_v2(db, sql, -1, &st, nullptr), sql);
  for (size_t i = 0; i < args.size(); ++i)
    sqlite3_bind_text(st, static_cast<int>(i + 1), args[i].c_str(), -1, SQLITE_TRANSIENT);
  int64_t n = 0;
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) ++n;
  check(db, rc, sql);
  sqlite3_finalize(st);
  return n;
}

void row(const char* what, const Timing& svc, const Timing& bare) {
  // The last column is the service median over the bare median, with a floor of 1e-9 so a zero
  // bare median cannot divide by zero.
  std::printf("%-34s %10.2f %10.2f %10.2f   %10.2f %10.2f %10.2f   %6.2fx\n", what, svc.median, svc.p95, svc.min,
              bare.median, bare.p95, bare.min, svc.median / std::max(bare.median, 1e-9));
}

}  // namespace

int main() {
  // An unset or empty BENCH_DIR falls back to the temp directory, and the pid suffix keeps
  // concurrent runs apart.
  const char* dirEnv = std::getenv("BENCH_DIR");
  const fs::path dir = fs::path(dirEnv && *dirEnv ? dirEnv : fs::temp_directory_path().string()) /
                       ("qelm-ach-panel-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string path = (dir / "app.db").string();
  auto t0 = Steady::now();
  seed(path);
  std::printf("seeded %d viewers and %d grants in %.1f s\n", kViewers, kGrants,
              std::chrono::duration<double>(Steady::now() - t0).count());

  auto db = storage::DB::Open(path);
  if (!db) fail(db.error().Message());
  // Config and overlay paths sit inside the bench directory, so the removal at the end takes them
  // too.
  auto svc = achievements::Service::New(nullptr, nullptr, (dir / "config/achievements.json").string(),
                                        (dir / "overlays/achievements").string(), {.DB = *db});
  sqlite3* bare = nullptr;
  // A second, read-only connection times the same statements without the service in between.
  check(bare, sqlite3_open_v2(path.c_str(), &bare, SQLITE_OPEN_READONLY, nullptr), "open bare");

  std::printf("%-34s %10s %10s %10s   %10s %10s %10s   %7s\n", "ms per call", "svc med", "svc p95", "svc min",
              "sql med", "sql p95", "sql min", "ratio");
  auto overview = measure([&] {
    auto o = svc->Overview();
    // Comparing Viewers both uses the result and confirms the service sees every seeded viewer.
    if (!o || o->Viewers != kViewers) fail("overview");
  });
  auto overviewSQL = measure([&] {
    rows(bare, "SELECT COUNT(*) FROM ach_viewers");
    rows(bare, "SELECT achievement_id, COUNT(*) FROM ach_granted WHERE subject <> '#streamer' GROUP BY achievement_id");
    rows(bare, "SELECT subject, achievement_id, name, granted_at, stream_id, notified FROM ach_granted "
               "WHERE subject = '#streamer' ORDER BY granted_at DESC, rowid DESC");
  });
  row("Overview", overview, overviewSQL);

  // The store's search statement, as the service runs it.
  const char* search =
      "SELECT v.subject, v.user_id, v.login, v.name, v.first_seen, v.last_seen, "
      "(SELECT COUNT(*) FROM ach_granted g WHERE g.subject = v.subject) AS granted FROM ach_viewers v "
      "WHERE (?1 = '' OR v.name_key LIKE ?2 ESCAPE '\\' OR v.login LIKE ?2 ESCAPE '\\') "
      "ORDER BY granted DESC, v.last_seen DESC LIMIT 50";
  // "iewer1" matches every login starting viewer1, "r29999" matches only viewer29999 and
  // viewer299990 to viewer299999 (11 rows), and the empty text passes the ?1 = '' test for
  // everyone.
  struct Probe {
    const char* label;
    std::string text;
  } probes[] = {{"SearchViewers \"iewer1\" (many)", "iewer1"}, {"SearchViewers \"r29999\" (few)", "r29999"},
                {"SearchViewers \"\" (everybody)", ""}};
  for (const auto& p : probes) {
    size_t got = 0;
    auto viaSvc = measure([&] {
      auto r = svc->SearchViewers(p.text);
      if (!r) fail("search: " + r.error().Message());
      got = r->size();
    });
    // The empty text binds ?2 as empty; otherwise it is wrapped, so "r29999" becomes "%r29999%".
    auto viaSQL = measure([&] { rows(bare, search, {p.text, p.text.empty() ? "" : "%" + p.text + "%"}); });
    row(p.label, viaSvc, viaSQL);
    // got holds the row count from the last timed service call, so a probe that finds nobody
    // aborts the run.
    if (got == 0) fail(std::string("no rows for ") + p.label);
  }
  // Every handle into the database is closed or released before the directory holding it is
  // removed.
  sqlite3_close(bare);
  svc.reset();
  db->reset();
  fs::remove_all(dir);
  return 0;
}
