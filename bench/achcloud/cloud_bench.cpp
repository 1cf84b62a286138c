// One full publishing pass of the achievements over a synthetic database
// (300k viewers with Twitch ids, each with counters, marks and grants;
// gacha pulls and donations for the bulk reads), sent to the local
// gateway peer, beside the same pass with the bodies built and encoded but
// not sent. The difference is the cost of the requests themselves.
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "services/achievements/service.h"
#include "storage/db.h"
#include "testing/support.h"

namespace fs = std::filesystem;
using namespace qelm;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

namespace {

// Sets every seeded table's row count and the closing check: main expects kViewers / 200 viewer
// requests at the peer, 1500 for 300000.
constexpr int kViewers = 300000;

// Prints to stderr and ends the process with status 1, so callers use it in place of returning an
// error; handles open at that moment are not closed.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "achievements cloud bench: %s\n", what.c_str());
  std::exit(1);
}

// The rows, written by SQLite itself from a counting series in one
// transaction.
void seed(const std::string& path) {
  {
    // Opening through storage::DB lays down the schema before the raw connection writes rows into
    // it; the inner scope closes that handle first.
    auto db = storage::DB::Open(path);
    if (!db) die(db.error().Message());
  }
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) die("open " + path);
  const std::string n = std::to_string(kViewers);
  // seq holds 0 to kViewers - 1, the recursion stopping once i + 1 reaches n, and every insert
  // reads from it. The messages counter is i % 1200, so chat-100 goes to rows at 100 or more and
  // chat-1000 to rows at 1000 or more: i = 1150 gets both, i = 50 neither.
  const std::string sql =
      "BEGIN;"
      "CREATE TEMP TABLE seq AS WITH RECURSIVE s(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM s WHERE i + 1 < " + n +
      ") SELECT i FROM s;"
      "INSERT INTO ach_viewers (subject, user_id, login, name, name_key, first_seen, last_seen) "
      "SELECT 1000000 + i, 1000000 + i, 'viewer' || i, 'Viewer' || i, 'viewer' || i, "
      "'2025-01-01T00:00:00Z', '2025-06-01T00:00:00Z' FROM seq;"
      "INSERT INTO ach_counters (subject, metric, value, updated_at) "
      "SELECT 1000000 + i, 'messages', i % 1200, '2025-06-01T00:00:00Z' FROM seq;"
      "INSERT INTO ach_counters (subject, metric, value, updated_at) "
      "SELECT 1000000 + i, 'watch_hours', i % 50, '2025-06-01T00:00:00Z' FROM seq;"
      "INSERT INTO ach_marks (subject, stream_id, kind) SELECT 1000000 + i, 1 + i % 300, 'attend' FROM seq;"
      "INSERT INTO ach_granted (subject, achievement_id, name, granted_at, stream_id, notified) "
      "SELECT 1000000 + i, 'chat-100', 'Viewer' || i, '2025-03-01T00:00:00Z', -1, 1 FROM seq WHERE i % 1200 >= 100;"
      "INSERT INTO ach_granted (subject, achievement_id, name, granted_at, stream_id, notified) "
      "SELECT 1000000 + i, 'chat-1000', 'Viewer' || i, '2025-04-01T00:00:00Z', -1, 1 FROM seq WHERE i % 1200 >= 1000;"
      "INSERT INTO gacha_history (user, user_id, collection, item_id, item_name, rarity, created_at) "
      "SELECT 'Viewer' || (i * 11 % " + n + "), 1000000 + (i * 11 % " + n +
      "), 'pack', 'card-' || (i % 40), 'Карта', 'common', '2025-05-01T00:00:00Z' FROM seq WHERE i < 200000;"
      "INSERT INTO donations (id, provider, user, user_key, amount, amount_main, created_at, received_at) "
      "SELECT 'd' || i, 'bench', 'Viewer' || (i * 3), 'viewer' || (i * 3), 100, 100, '2025-05-01T00:00:00Z', "
      "'2025-05-01T00:00:00Z' FROM seq WHERE i < 100000;"
      "COMMIT;"
      "PRAGMA wal_checkpoint(TRUNCATE);";
  char* err = nullptr;
  // sqlite3_exec runs the statements in order and stops at the first failure, leaving its message
  // in err.
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) die(err ? err : "seed");
  sqlite3_close(db);
}

// seconds covers SyncCloudNow alone; requests and megabytes (millions of bytes) are filled only by
// the counting sink, so they stay zero for the pass sent to the peer.
struct Pass {
  double seconds = 0;
  long requests = 0;
  double megabytes = 0;
};

// One SyncCloudNow over the database: against the peer at url, or into
// the counting sink when url is empty.
Pass run(const std::string& dbPath, const std::string& dir, const std::string& url) {
  auto db = storage::DB::Open(dbPath);
  if (!db) die(db.error().Message());
  Pass out;
  achievements::Options opts;
  // With no url the gateway send is replaced by a counter that sees each encoded body and reports
  // success, so nothing leaves the process.
  if (url.empty())
    opts.gatewaySend = [&out](std::string_view, std::string_view, const std::string& body) -> Status {
      ++out.requests;
      out.megabytes += static_cast<double>(body.size()) / 1e6;
      return {};
    };
  achievements::Sources src;
  src.DB = *db;
  auto svc = achievements::Service::New(nullptr, nullptr, dir + "/achievements.json", dir + "/icons", src, opts);
  svc->SetGateway([url] { return std::make_pair(url.empty() ? std::string("http://sink") : url, std::string("gw-token")); });
  auto begun = Steady::now();
  // Only the second result is checked; a failing pass aborts the bench instead of printing partial
  // figures.
  auto [status, st] = svc->SyncCloudNow();
  out.seconds = std::chrono::duration<double>(Steady::now() - begun).count();
  if (!st) die("pass: " + st.error().Message());
  return out;
}

}  // namespace

int main() {
  const char* base = std::getenv("BENCH_DIR");
  qelm::testing::TempDir tmp;
  const std::string dir = base ? std::string(base) + "/achcloud-bench" : std::string(tmp / "achcloud");
  // A directory left under BENCH_DIR by an earlier run is removed, so seeding starts from a new
  // database file.
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string dbPath = dir + "/app.db";
  auto seeded = Steady::now();
  seed(dbPath);
  std::printf("seeded %d viewers in %.1f s\n", kViewers,
              std::chrono::duration<double>(Steady::now() - seeded).count());

  qelm::testing::Process peer;
  int port = 0;
  if (!qelm::testing::StartNodePeer(peer, "gateway.js", {"--log-bodies", "no"}, port))
    die("gateway peer: " + peer.Output());
  // The pass to the peer runs first and the sink pass second over the same file, so the second
  // also sees whatever the first wrote.
  Pass sent = run(dbPath, dir, "http://127.0.0.1:" + std::to_string(port));
  size_t lines = 0;
  // Counts occurrences of the request line in the peer's output; each search resumes one character
  // past the last hit.
  for (size_t at = peer.Output().find("request POST /v1/achievements/viewers"); at != std::string::npos;
       at = peer.Output().find("request POST /v1/achievements/viewers", at + 1))
    ++lines;
  Pass built = run(dbPath, dir, "");
  std::printf("full pass to the gateway peer:  %7.2f s  (%zu viewer requests)\n", sent.seconds, lines);
  std::printf("building the same bodies only:  %7.2f s  (%ld requests, %.1f MB of JSON)\n", built.seconds,
              built.requests, built.megabytes);
  // The share is the time the sends add over building alone: 10 s sent against 4 s built gives 60
  // %.
  std::printf("requests' share of the pass:    %6.1f %%\n", 100 * (sent.seconds - built.seconds) / sent.seconds);
  // The figures are printed before this check, so a wrong request count still shows them before
  // exit 1.
  if (lines != static_cast<size_t>(kViewers / 200)) die("the peer saw " + std::to_string(lines) + " viewer requests");
  return 0;
}
