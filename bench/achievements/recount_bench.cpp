// The recount from history over synthetic databases of 10k and 300k
// viewers (1M chat messages, 1M gacha pulls, 10k chat events, 100k
// donations, 300 streams; 2M stored grants for the larger one), beside a
// reference pass that only reads the same rows with bare SQLite: every
// stream, message, pull, event, donor total and viewer, and each viewer's
// counters, marks and grants as its evaluation reads them. Wall time and
// peak memory (the process's peak resident set, reset before each pass)
// side by side. While the recount runs, a feeder hands 50 chat messages a
// second to the live feed; their handling time is reported beside the same
// feeder on an idle database.
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "services/achievements/config.h"
#include "services/achievements/service.h"
#include "storage/chat_store.h"
#include "storage/db.h"
#include "testing/achievements_gen/achievements_gen.h"

namespace fs = std::filesystem;
using namespace qelm;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;
namespace gen = qelm::testing::achgen;

namespace {

constexpr int kRate = 50;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "recount bench: %s\n", what.c_str());
  std::exit(1);
}

double Seconds(Steady::duration d) { return std::chrono::duration<double>(d).count(); }
double Ms(Steady::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The peak resident set since the last reset, in MiB.
void resetPeak() {
  std::ofstream f("/proc/self/clear_refs");
  f << "5";
}
double peakMiB() {
  std::ifstream f("/proc/self/status");
  for (std::string line; std::getline(f, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::atof(line.c_str() + 6) / 1024;
  return 0;
}

// Reads what the recount reads, and nothing more.
int64_t referencePass(const std::string& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) die("open " + path);
  int64_t rows = 0;
  // keep: the first column of every row is returned.
  auto walk = [&](const char* sql, const std::string& arg = {}, bool keep = false) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) die(sqlite3_errmsg(db));
    if (!arg.empty()) sqlite3_bind_text(st, 1, arg.c_str(), -1, SQLITE_TRANSIENT);
    std::vector<std::string> kept;
    while (sqlite3_step(st) == SQLITE_ROW) {
      ++rows;
      // Every column read out, as a row reader does.
      for (int c = 0; c < sqlite3_column_count(st); ++c) (void)sqlite3_column_text(st, c);
      if (keep) kept.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
    }
    sqlite3_finalize(st);
    return kept;
  };
  walk("SELECT id, started_at, ended_at, last_seen_at, source, title FROM streams ORDER BY started_at DESC, id DESC");
  walk("SELECT id, twitch_msg_id, user, user_id, text, color, badges_json, created_at FROM chat_messages ORDER BY id");
  walk("SELECT id, user_id, user, collection, item_id, item_name, rarity, created_at FROM gacha_history ORDER BY id");
  walk("SELECT id, kind, payload_json, created_at FROM chat_events ORDER BY id");
  walk("SELECT user_key, MAX(user), COALESCE(SUM(amount_main), 0), COUNT(*) FROM donations "
       "WHERE excluded = 0 AND record_only = 0 AND user_key <> '' GROUP BY user_key");
  auto subjects =
      walk("SELECT subject, user_id, login, name, first_seen, last_seen FROM ach_viewers ORDER BY subject", {}, true);
  for (const auto& s : subjects) {
    walk("SELECT metric, value FROM ach_counters WHERE subject = ?", s);
    walk("SELECT subject, user_id, login, name, first_seen, last_seen FROM ach_viewers WHERE subject = ?", s);
    walk("SELECT kind, COUNT(*) FROM ach_marks WHERE subject = ? GROUP BY kind", s);
    walk("SELECT subject, achievement_id, name, granted_at, stream_id, notified FROM ach_granted "
         "WHERE subject = ? ORDER BY granted_at DESC, rowid DESC",
         s);
  }
  sqlite3_close(db);
  return rows;
}

// 50 chat messages a second through the achievements' live feed (the
// viewer's upsert, its counters and marks, the stream's first chatter),
// until stopped; the handling time of each, sorted. The line itself is not
// stored: storing prunes the history to its cap, which would cut the
// raised history of the run back.
class Feeder {
 public:
  explicit Feeder(std::shared_ptr<achievements::Service> svc)
      : th_([this, svc] {
          const auto start = Steady::now();
          for (int64_t k = 0; !stop_.load(); ++k) {
            std::this_thread::sleep_until(start + std::chrono::microseconds(1000000LL * k / kRate));
            const int64_t v = k % 500;
            const auto t0 = Steady::now();
            chat::Incoming m;
            m.ID = "f" + std::to_string(k);
            m.UserID = gen::UserID(v);
            m.Login = gen::Login(v);
            m.User = gen::Display(v);
            m.Text = "привет";
            svc->onChat(m);
            took_.push_back(Ms(Steady::now() - t0));
          }
        }) {}
  std::vector<double> Stop() {
    stop_ = true;
    th_.join();
    std::sort(took_.begin(), took_.end());
    return took_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<double> took_;
  std::thread th_;
};

double quantile(const std::vector<double>& sorted, double q) {
  if (sorted.empty()) return 0;
  return sorted[std::min(sorted.size() - 1, static_cast<size_t>(q * static_cast<double>(sorted.size())))];
}

class CountingHub : public achievements::Broadcaster {
 public:
  void Broadcast(std::string_view, const json&) override {}
};

void run(const fs::path& dir, int64_t viewers, int64_t grants) {
  const std::string path = (dir / ("recount-" + std::to_string(viewers) + ".db")).string();
  const Time now = SystemClock()();
  gen::Shape shape;
  shape.viewers = viewers;
  shape.streams = 300;
  shape.messages = 1000000;
  shape.events = 10000;  // the store keeps at most about this many
  shape.pulls = 1000000;
  shape.donations = 100000;
  shape.grants = grants;
  for (const auto& a : achievements::DefaultConfig().Achievements)
    if (!a.ID.starts_with("chat-")) shape.grantIDs.push_back(a.ID);
  auto t0 = Steady::now();
  auto made = gen::Generate(path, shape, now);
  if (!made) die(made.error().Message());
  std::printf("\n%lld viewers: %lld chat messages, %lld pulls, %lld events, %lld donations, %lld streams, %lld grants "
              "(%.1f s to build)\n",
              static_cast<long long>(viewers), static_cast<long long>(shape.messages),
              static_cast<long long>(shape.pulls), static_cast<long long>(shape.events),
              static_cast<long long>(shape.donations), static_cast<long long>(shape.streams + 1),
              static_cast<long long>(grants), Seconds(Steady::now() - t0));

  resetPeak();
  const double baseMiB = peakMiB();
  t0 = Steady::now();
  const int64_t rows = referencePass(path);
  const double refSec = Seconds(Steady::now() - t0);
  const double refMiB = peakMiB();

  auto db = storage::DB::Open(path);
  if (!db) die(db.error().Message());
  achievements::Sources src;
  src.DB = *db;
  src.Channel = [] { return std::string("#bench"); };
  auto svc = achievements::Service::New(std::make_shared<CountingHub>(), nullptr, (dir / "achievements.json").string(),
                                        (dir / "assets").string(), src);

  // The feeder alone, for its idle figures.
  Feeder idle(svc);
  std::this_thread::sleep_for(5s);
  auto idleTook = idle.Stop();

  resetPeak();
  Feeder busy(svc);
  t0 = Steady::now();
  auto r = svc->Recount();
  const double ourSec = Seconds(Steady::now() - t0);
  auto busyTook = busy.Stop();
  const double ourMiB = peakMiB();
  if (!r) die(r.error().Message());

  std::printf("  recount: granted %lld, viewers %lld, messages %lld, events %lld, spins %lld, streams %lld\n",
              static_cast<long long>(r->Granted), static_cast<long long>(r->Viewers),
              static_cast<long long>(r->Messages), static_cast<long long>(r->Events),
              static_cast<long long>(r->Spins), static_cast<long long>(r->Streams));
  std::printf("  %-28s %9.2f s   peak %7.1f MiB\n", "recount", ourSec, ourMiB);
  std::printf("  %-28s %9.2f s   peak %7.1f MiB   (%lld rows; resident before %.1f MiB)\n",
              "reference: raw SQLite reads", refSec, refMiB, static_cast<long long>(rows), baseMiB);
  std::printf("  ratio %.2f (time)\n", refSec > 0 ? ourSec / refSec : 0.0);
  std::printf("  feeder at %d/s: during the recount %zu messages, p50 %.3f ms, p99 %.3f ms, max %.3f ms\n", kRate,
              busyTook.size(), quantile(busyTook, 0.5), quantile(busyTook, 0.99),
              busyTook.empty() ? 0.0 : busyTook.back());
  std::printf("  feeder at %d/s: idle database  %zu messages, p50 %.3f ms, p99 %.3f ms, max %.3f ms\n", kRate,
              idleTook.size(), quantile(idleTook, 0.5), quantile(idleTook, 0.99),
              idleTook.empty() ? 0.0 : idleTook.back());
  svc.reset();
  db->reset();
  std::error_code ec;
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(path + suffix, ec);
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const char* env = std::getenv("BENCH_DIR");
  const fs::path dir = fs::path(env ? env : fs::temp_directory_path().string()) /
                       ("qelm-recount-bench-" + std::to_string(::getpid()));
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) die("mkdir " + dir.string() + ": " + ec.message());
  // "small" or "large" runs one of the two; a separate run gives each its
  // own peak memory (a heap the first one freed stays resident).
  const std::string only = argc > 1 ? argv[1] : "";
  if (only != "large") run(dir, 10000, 65000);
  if (only != "small") run(dir, 300000, 2000000);
  fs::remove_all(dir, ec);
  return 0;
}
