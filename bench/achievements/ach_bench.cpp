// The achievements' hot paths through the service against bare SQLite
// doing the same reads and writes, each on its own copy of one synthetic
// database (300k viewers, 2M grants, 100k donations, a year of streams,
// chat and gacha history, an open stream):
//  - a chat message as the bus delivers it (the viewer's upsert, its
//    counters and marks, the first chatter once), at 50 messages/s with a
//    flush every 1.5 s beside it as the loop does;
//  - one flush of 1,000 due subjects (every read of the evaluation, the
//    grants, the popups' rarity and the notified marks);
//  - one streamer evaluation (every donation summed, every stream read).
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"
#include "services/achievements/catalog.h"
#include "services/achievements/config.h"
#include "services/achievements/metrics.h"
#include "services/achievements/service.h"
#include "storage/ach_store.h"
#include "storage/db.h"
#include "storage/gacha_store.h"

namespace fs = std::filesystem;
using namespace qelm;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

namespace {

// kStreams counts the closed streams; the open one seeded after them makes kStreams + 1.
constexpr int kViewers = 300000;
constexpr int kGrants = 2000000;
constexpr int kDonations = 100000;
constexpr int kStreams = 300;
constexpr int kChatHistory = 300000;
constexpr int kStreamChat = 5000;
constexpr int kPulls = 200000;
// chatter(k) cycles through these 500 viewers: 0, 600, ..., 299400.
constexpr int kChatters = 500;
// The timed flush queues dueViewer(0) to dueViewer(999), that is viewers 150 to 299850.
constexpr int kDue = 1000;
// Messages per second in the burst; a run sends kRate times BENCH_SECONDS of them.
constexpr int kRate = 50;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "achievements bench: %s\n", what.c_str());
  std::exit(1);
}

double Ms(Steady::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Subject and user id share one text form: viewer 5 is "100005" in both columns.
std::string userID(int i) { return std::to_string(100000 + i); }
std::string login(int i) { return "viewer" + std::to_string(i); }
std::string display(int i) { return "Viewer" + std::to_string(i); }
// The chatters of the burst and the due subjects of the flush never meet.
int chatter(int k) { return (k % kChatters) * 600; }
// Always 150 modulo 300, while every chatter is a multiple of 600 and so 0 modulo 300.
int dueViewer(int j) { return 150 + 300 * j; }

// ---- bare SQLite ----

class Raw {
 public:
  // NOMUTEX drops SQLite's own locking on the connection, so a Raw is used by one thread at a
  // time; main's rawMu is what keeps the ticker and the burst apart.
  explicit Raw(const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK)
      die("open " + path);
    // The connection settings of the program's database.
    for (const char* p : {"PRAGMA journal_mode = WAL", "PRAGMA busy_timeout = 5000", "PRAGMA foreign_keys = ON"})
      Exec(p);
  }
  // Cached statements are finalized before the close, which sqlite3_close needs in order to
  // succeed.
  ~Raw() {
    for (auto& [sql, st] : stmts_) sqlite3_finalize(st);
    sqlite3_close(db_);
  }
  void Exec(const char* sql) {
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) die(sqlite3_errmsg(db_));
  }
  // A cached statement, reset and bound: text, integer and double values.
  template <class... A>
  sqlite3_stmt* Bind(const char* sql, const A&... args) {
    // Statements are cached by the address of the SQL text, so each call site with a literal
    // reuses its own entry; a statement returned here stays valid only until the next Bind of the
    // same text resets it.
    auto& st = stmts_[sql];
    if (!st && sqlite3_prepare_v2(db_, sql, -1, &st, nullptr) != SQLITE_OK) die(sqlite3_errmsg(db_));
    // Reset first, so a statement left mid-result, such as a COUNT stepped only once, runs again
    // from the start with no old bindings.
    sqlite3_reset(st);
    sqlite3_clear_bindings(st);
    int i = 0;
    (bindOne(st, ++i, args), ...);
    return st;
  }
  // True for each row, false when done; any other result code ends the bench.
  bool Step(sqlite3_stmt* st) {
    int rc = sqlite3_step(st);
    if (rc == SQLITE_ROW) return true;
    if (rc != SQLITE_DONE) die(sqlite3_errmsg(db_));
    return false;
  }
  template <class... A>
  void Run(const char* sql, const A&... args) {
    // Steps to completion and drops any rows, for writes and for reads done only for their cost.
    auto* st = Bind(sql, args...);
    while (Step(st)) {
    }
  }
  // Rows touched by the last INSERT, UPDATE or DELETE on this connection; an INSERT OR IGNORE that
  // skipped leaves it at 0.
  int Changes() { return sqlite3_changes(db_); }
  static std::string Text(sqlite3_stmt* st, int col) {
    // A NULL column reads as the empty string.
    auto* p = sqlite3_column_text(st, col);
    return p ? reinterpret_cast<const char*>(p) : "";
  }

 private:
  static void bindOne(sqlite3_stmt* st, int i, const std::string& v) {
    // SQLITE_TRANSIENT has SQLite copy the bytes, so temporaries such as "@" + login may be bound.
    sqlite3_bind_text(st, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
  }
  static void bindOne(sqlite3_stmt* st, int i, const char* v) { sqlite3_bind_text(st, i, v, -1, SQLITE_TRANSIENT); }
  // int and int64_t both bind as 64-bit integers.
  static void bindOne(sqlite3_stmt* st, int i, int v) { sqlite3_bind_int64(st, i, v); }
  static void bindOne(sqlite3_stmt* st, int i, int64_t v) { sqlite3_bind_int64(st, i, v); }
  static void bindOne(sqlite3_stmt* st, int i, double v) { sqlite3_bind_double(st, i, v); }

  sqlite3* db_ = nullptr;
  std::map<const char*, sqlite3_stmt*> stmts_;
};

// The synthetic database, written in one transaction.
void seed(const std::string& path, Time now, int64_t& openStream, Time& openStart) {
  {
    auto db = storage::DB::Open(path);  // the schema and every migration
    if (!db) die(db.error().Message());
  }
  // The rows go through a raw connection opened after the service's handle above is closed.
  Raw r(path);
  r.Exec("BEGIN");
  // One timestamp 400 days back serves as first and last seen, counter update time, grant time and
  // pull time.
  const std::string old = storage::dbTime(now - std::chrono::hours(24 * 400));
  const auto ids = [] {
    std::vector<std::string> out;
    for (const auto& a : achievements::DefaultConfig().Achievements) out.push_back(a.ID);
    return out;
  }();
  // Each viewer gets a messages counter of i % 90, 0 to 89, and one attend mark on stream 1 + i %
  // kStreams.
  for (int i = 0; i < kViewers; ++i) {
    r.Run("INSERT INTO ach_viewers (subject, user_id, login, name, name_key, first_seen, last_seen) "
          "VALUES (?, ?, ?, ?, ?, ?, ?)",
          userID(i), userID(i), login(i), display(i), login(i), old, old);
    // The due subjects stand at 99 messages and 0 donations: one more
    // evaluation grants them something.
    r.Run("INSERT INTO ach_counters (subject, metric, value, updated_at) VALUES (?, 'messages', ?, ?)", userID(i),
          static_cast<double>(i % 90), old);
    r.Run("INSERT INTO ach_marks (subject, stream_id, kind) VALUES (?, ?, 'attend')", userID(i), 1 + i % kStreams);
  }
  // Each due viewer's counter is set to 100; the burst never touches these rows, since chatters
  // and due viewers are disjoint.
  for (int j = 0; j < kDue; ++j)
    r.Run("UPDATE ach_counters SET value = 100 WHERE subject = ? AND metric = 'messages'", userID(dueViewer(j)));
  // 2M grants: 7 each for the first 200k viewers, 6 for the rest, none of
  // the chat-count ones, so the counters above still grant.
  std::vector<std::string> grantable;
  // Grants skip ids starting with chat-, leaving the counter-based ones open for the evaluations
  // below.
  for (const auto& id : ids)
    if (!id.starts_with("chat-")) grantable.push_back(id);
  int64_t grants = 0;
  for (int i = 0; i < kViewers && grants < kGrants; ++i) {
    // kGrants - 6 * kViewers is 200000: viewers below it take 7 grants and the rest 6, 1.4M + 0.6M
    // = 2M, and the grants < kGrants test also ends the loop at that count.
    const int n = i < kGrants - 6 * kViewers ? 7 : 6;
    for (int k = 0; k < n; ++k, ++grants)
      r.Run("INSERT INTO ach_granted (subject, achievement_id, name, granted_at, stream_id, notified) "
            "VALUES (?, ?, ?, ?, ?, 1)",
            userID(i), grantable[(i + k * 5) % grantable.size()], display(i), old, 1 + i % kStreams);
  }
  for (int s = 0; s < kStreams; ++s) {
    // Closed stream s starts (300 - s) days and 4 h before now and lasts 3 h; s = 299 starts one
    // day and 4 h ago.
    Time start = now - std::chrono::hours(24 * (kStreams - s)) - 4h;
    r.Run("INSERT INTO streams (started_at, ended_at, last_seen_at) VALUES (?, ?, ?)", storage::dbTime(start),
          storage::dbTime(start + 3h), storage::dbTime(start + 3h));
  }
  openStart = now - 1h;
  r.Run("INSERT INTO streams (started_at, last_seen_at) VALUES (?, ?)", storage::dbTime(openStart),
        storage::dbTime(now));
  // The closed streams take ids 1 to 300 when the table starts empty, so the open stream is 301.
  openStream = kStreams + 1;
  for (int d = 0; d < kDonations; ++d) {
    // Donation d comes from viewer 3d mod kViewers, one a minute, the last one minute before now.
    const int v = (d * 3) % kViewers;
    const std::string at = storage::dbTime(now - std::chrono::minutes(kDonations - d));
    r.Run("INSERT INTO donations (id, provider, user, user_key, amount, amount_main, created_at, received_at) "
          "VALUES (?, 'bench', ?, ?, 100, 100, ?, ?)",
          std::string("d") + std::to_string(d), display(v), login(v), at, at);
  }
  for (int m = 0; m < kChatHistory + kStreamChat; ++m) {
    const int v = (m * 7) % kViewers;
    // The first 300000 messages fall one a second up to 2 h before now, before the open stream;
    // the last 5000 come every 500 ms from its start, spanning 2500 s of it.
    const Time at = m < kChatHistory ? now - 2h - std::chrono::seconds(kChatHistory - m)
                                     : openStart + std::chrono::milliseconds(500 * (m - kChatHistory));
    r.Run("INSERT INTO chat_messages (user, user_id, text, created_at) VALUES (?, ?, 'привет', ?)", display(v),
          userID(v), storage::dbTime(at));
  }
  for (int p = 0; p < kPulls; ++p) {
    const int v = (p * 11) % kViewers;
    r.Run("INSERT INTO gacha_history (user, user_id, collection, item_id, item_name, rarity, created_at) "
          "VALUES (?, ?, 'pack', ?, 'Карта', 'common', ?)",
          display(v), userID(v), "card-" + std::to_string(p % 40), old);
  }
  r.Exec("COMMIT");
  // The checkpoint empties the WAL into the main file before the copies are made from it.
  r.Exec("PRAGMA wal_checkpoint(TRUNCATE)");
}

// What the service does for a chat message of a known viewer, statement
// by statement.
class RawFeeds {
 public:
  RawFeeds(Raw& r, int64_t stream, Time start) : r_(r), stream_(stream), start_(start) {}

  // t sets every timestamp written here and decides the night counter.
  void onChat(int v, Time t) {
    const std::string subject = userID(v), at = storage::dbTime(t);
    // The upsert keeps stored names when the new ones are empty and widens first_seen and
    // last_seen to cover t.
    r_.Run("INSERT INTO ach_viewers (subject, user_id, login, name, name_key, first_seen, last_seen) "
           "VALUES (?, ?, ?, ?, ?, ?, ?) ON CONFLICT (subject) DO UPDATE SET "
           "user_id = CASE WHEN excluded.user_id <> '' THEN excluded.user_id ELSE user_id END, "
           "login = CASE WHEN excluded.login <> '' THEN excluded.login ELSE login END, "
           "name = CASE WHEN excluded.name <> '' THEN excluded.name ELSE name END, "
           "name_key = CASE WHEN excluded.name_key <> '' THEN excluded.name_key ELSE name_key END, "
           "first_seen = min(first_seen, excluded.first_seen), "
           "last_seen = max(last_seen, excluded.last_seen)",
           subject, subject, login(v), display(v), login(v), at, at);
    // The name-only record that an id would take over.
    auto* st = r_.Bind("SELECT COUNT(*) FROM ach_viewers WHERE subject = ?", "@" + login(v));
    // The seed writes no @ subjects, so finding one means the database is not the one seeded.
    if (r_.Step(st) && sqlite3_column_int64(st, 0) != 0) die("unexpected name-only viewer");
    // Creates the messages counter at 1 or adds 1 to it, stamping t.
    r_.Run("INSERT INTO ach_counters (subject, metric, value, updated_at) VALUES (?, 'messages', 1, ?) "
           "ON CONFLICT (subject, metric) DO UPDATE SET value = value + excluded.value, "
           "updated_at = excluded.updated_at",
           subject, at);
    if (achievements::isNight(t))
      r_.Run("INSERT INTO ach_counters (subject, metric, value, updated_at) VALUES (?, 'night', 1, ?) "
             "ON CONFLICT (subject, metric) DO UPDATE SET value = value + excluded.value, "
             "updated_at = excluded.updated_at",
             subject, at);
    // OR IGNORE leaves one attend mark per subject and stream however many messages follow.
    r_.Run("INSERT OR IGNORE INTO ach_marks (subject, stream_id, kind) VALUES (?, ?, 'attend')", subject, stream_);
    // The first-chatter lookup runs on the first call only, for the life of this RawFeeds.
    if (firstDone_) return;
    firstDone_ = true;
    auto* has = r_.Bind("SELECT EXISTS (SELECT 1 FROM ach_marks WHERE stream_id = ? AND kind = 'first')", stream_);
    if (r_.Step(has) && sqlite3_column_int64(has, 0) != 0) return;
    // Reads up to 2000 of the stream's messages in id order, stepping through all of them while
    // keeping the user_id of the first; with no messages the current chatter is marked.
    auto* rows = r_.Bind(
        "SELECT id, twitch_msg_id, user, user_id, text, color, badges_json, created_at "
        "FROM chat_messages WHERE created_at >= ? ORDER BY id LIMIT ?",
        storage::dbTime(start_), 2000);
    std::string first;
    while (r_.Step(rows))
      if (first.empty()) first = Raw::Text(rows, 3);
    r_.Run("INSERT OR IGNORE INTO ach_marks (subject, stream_id, kind) VALUES (?, ?, 'first')",
           first.empty() ? subject : first, stream_);
  }

 private:
  Raw& r_;
  int64_t stream_;
  Time start_;
  bool firstDone_ = false;
};

// What one evaluation reads and writes, with the same decisions.
class RawEval {
 public:
  RawEval(Raw& r, int64_t stream) : r_(r), stream_(stream), cfg_(achievements::DefaultConfig()) {}

  // Returns how many achievements this call granted: counters first, then streamer or viewer
  // facts, then held grants, then the decisions.
  int evaluate(const std::string& subject, Time now) {
    std::map<std::string, double> v;
    auto* st = r_.Bind("SELECT metric, value FROM ach_counters WHERE subject = ?", subject);
    while (r_.Step(st)) v[Raw::Text(st, 0)] = sqlite3_column_double(st, 1);
    // Only #streamer takes the streamer branch; every other subject is treated as a viewer.
    const bool streamer = subject == "#streamer";
    std::string name, login;
    if (streamer) {
      // Sums every donation that is neither excluded nor record-only.
      auto* sum = r_.Bind(
          "SELECT COALESCE(SUM(amount_main), 0), COUNT(*) FROM donations WHERE excluded = 0 AND record_only = 0");
      if (r_.Step(sum)) {
        v["s_donated"] = sqlite3_column_double(sum, 0);
        v["s_donations"] = static_cast<double>(sqlite3_column_int64(sum, 1));
      }
      std::vector<storage::StreamRow> streams;
      auto* rows = r_.Bind(
          "SELECT id, started_at, ended_at, last_seen_at, source, title FROM streams "
          "ORDER BY started_at DESC, id DESC LIMIT ?",
          1073741824);
      while (r_.Step(rows)) {
        storage::StreamRow s;
        s.ID = sqlite3_column_int64(rows, 0);
        s.StartedAt = storage::parseDBTime(Raw::Text(rows, 1));
        s.EndedAt = storage::parseDBTime(Raw::Text(rows, 2));
        streams.push_back(s);
      }
      for (const auto& [id, value] : achievements::streamFacts(streams, now)) v[id] = value;
      auto* cards = r_.Bind("SELECT COUNT(*) FROM gacha_history");
      // s_cards counts every gacha pull in the database.
      if (r_.Step(cards)) v["s_cards"] = static_cast<double>(sqlite3_column_int64(cards, 0));
    } else {
      std::string uid;
      auto* viewer = r_.Bind(
          "SELECT subject, user_id, login, name, first_seen, last_seen FROM ach_viewers WHERE subject = ?", subject);
      if (r_.Step(viewer)) {
        uid = Raw::Text(viewer, 1);
        login = Raw::Text(viewer, 2);
        name = Raw::Text(viewer, 3);
      }
      auto* marks = r_.Bind("SELECT kind, COUNT(*) FROM ach_marks WHERE subject = ? GROUP BY kind", subject);
      std::map<std::string, double> m;
      while (r_.Step(marks)) m[Raw::Text(marks, 0)] = static_cast<double>(sqlite3_column_int64(marks, 1));
      v["streams"] = m["attend"];
      v["first_chat"] = m["first"];
      v["top_chatter"] = m["top"];
      // A donation counts if its user_key equals the login, the name's key or the subject, matched
      // through json_each on this array.
      json keys = json::array({login, storage::achNameKey(name), subject});
      auto* sum = r_.Bind(
          "SELECT COALESCE(SUM(amount_main), 0), COUNT(*) FROM donations "
          "WHERE user_key IN (SELECT value FROM json_each(?)) AND excluded = 0 AND record_only = 0",
          keys.dump());
      if (r_.Step(sum)) {
        v["donated"] = sqlite3_column_double(sum, 0);
        v["donations"] = static_cast<double>(sqlite3_column_int64(sum, 1));
      }
      auto* pulls = r_.Bind(
          "SELECT id, user_id, user, collection, item_id, item_name, rarity, created_at FROM gacha_history "
          "WHERE user_id = ? ORDER BY id",
          uid);
      std::vector<storage::GachaHistoryRow> rows;
      while (r_.Step(pulls)) {
        storage::GachaHistoryRow p;
        p.ID = sqlite3_column_int64(pulls, 0);
        p.UserID = Raw::Text(pulls, 1);
        p.User = Raw::Text(pulls, 2);
        p.Collection = Raw::Text(pulls, 3);
        p.ItemID = Raw::Text(pulls, 4);
        p.ItemName = Raw::Text(pulls, 5);
        p.Rarity = Raw::Text(pulls, 6);
        p.CreatedAt = storage::parseDBTime(Raw::Text(pulls, 7));
        rows.push_back(std::move(p));
      }
      // Gacha metrics are filled only when the viewer row gave a user id.
      if (!uid.empty())
        for (const auto& [id, value] : achievements::gachaMetrics(rows, {}, nullptr)) v[id] = value;
    }
    std::set<std::string> held;
    auto* grants = r_.Bind(
        "SELECT subject, achievement_id, name, granted_at, stream_id, notified FROM ach_granted "
        "WHERE subject = ? ORDER BY granted_at DESC, rowid DESC",
        subject);
    while (r_.Step(grants)) held.insert(Raw::Text(grants, 1));
    const std::string kind = streamer ? "streamer" : "viewer";
    std::vector<std::string> granted;
    // One pass over the enabled, unheld achievements of this subject's kind, granting those whose
    // metric reaches the threshold; held is updated even when the insert is ignored, and only real
    // inserts count as granted.
    auto pass = [&](bool ofAchievements) {
      for (const auto& a : cfg_.Achievements) {
        if ((a.Metric == "achievements") != ofAchievements || !a.Enabled || held.contains(a.ID)) continue;
        auto m = achievements::metricByID(a.Metric);
        if (!m || m->For != kind || v[a.Metric] < a.Threshold) continue;
        r_.Run("INSERT OR IGNORE INTO ach_granted (subject, achievement_id, name, granted_at, stream_id, notified) "
               "VALUES (?, ?, ?, ?, ?, ?)",
               subject, a.ID, name, storage::dbTime(now), stream_, 0);
        held.insert(a.ID);
        if (r_.Changes() > 0) granted.push_back(a.ID);
      }
    };
    // Non-meta achievements go first, so the achievements metric counts grants made in this same
    // call: a viewer holding 6 that gains one here counts 7 before the second pass.
    pass(false);
    double others = 0;
    for (const auto& a : cfg_.Achievements)
      if (a.Metric != "achievements" && held.contains(a.ID)) ++others;
    v["achievements"] = others;
    pass(true);
    // The rarity base is read at most once per flush and only when a viewer gained something; its
    // rows are stepped and dropped.
    if (!granted.empty() && !streamer && !rarityRead_) {
      rarityRead_ = true;
      auto* count = r_.Bind("SELECT COUNT(*) FROM ach_viewers");
      while (r_.Step(count)) {
      }
      auto* counts =
          r_.Bind("SELECT achievement_id, COUNT(*) FROM ach_granted WHERE subject <> '#streamer' GROUP BY achievement_id");
      while (r_.Step(counts)) {
      }
    }
    // New grants are inserted with notified 0 and set to 1 here.
    for (const auto& id : granted)
      r_.Run("UPDATE ach_granted SET notified = 1 WHERE subject = ? AND achievement_id = ?", subject, id);
    return static_cast<int>(granted.size());
  }
  // A new flush reads the rarity base again.
  void NewFlush() { rarityRead_ = false; }

 private:
  Raw& r_;
  int64_t stream_;
  achievements::FileConfig cfg_;
  bool rarityRead_ = false;
};

// Counts broadcasts; atomic because broadcasts can come from the ticker thread.
class CountingHub : public achievements::Broadcaster {
 public:
  void Broadcast(std::string_view, const json&) override { ++events; }
  std::atomic<int64_t> events{0};
};

class OpenStream : public achievements::StreamStats {
 public:
  explicit OpenStream(storage::StreamRow r) : row_(std::move(r)) {}
  // Always reports the seeded open stream as current.
  std::pair<storage::StreamRow, bool> CurrentStream() override { return {row_, true}; }

 private:
  storage::StreamRow row_;
};

// Runs fn every 1.5 s until stopped, as the loop's fast ticker.
class Ticker {
 public:
  // wait_for returns true only once stop_ is set; on each 1.5 s timeout fn runs with the lock
  // released, so the destructor can set stop_ meanwhile. th_ is declared last, so the mutex,
  // condition and flag exist before the thread starts.
  explicit Ticker(std::function<void()> fn)
      : th_([this, fn = std::move(fn)] {
          std::unique_lock lock(mu_);
          while (!cv_.wait_for(lock, 1500ms, [this] { return stop_; })) {
            lock.unlock();
            fn();
            lock.lock();
          }
        }) {}
  // Waits for a running fn to finish, then joins.
  ~Ticker() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    th_.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread th_;
};

struct Burst {
  double p50 = 0, p99 = 0, max = 0;
};

// n messages at 50/s; the handling time of each.
template <class F>
Burst burst(int n, F&& handle) {
  std::vector<double> took;
  took.reserve(static_cast<size_t>(n));
  const auto start = Steady::now();
  for (int k = 0; k < n; ++k) {
    // Each message is due k / kRate seconds after start, so a slow one does not push later ones
    // back: k = 3 is due at 60 ms.
    std::this_thread::sleep_until(start + std::chrono::microseconds(1000000LL * k / kRate));
    const auto t0 = Steady::now();
    handle(k);
    // Only the handling is timed, not the wait.
    took.push_back(Ms(Steady::now() - t0));
  }
  std::sort(took.begin(), took.end());
  // Index min(n - 1, floor(q * n)): with 3000 messages p50 is entry 1500 and p99 entry 2970.
  auto at = [&](double q) { return took[std::min(took.size() - 1, static_cast<size_t>(q * static_cast<double>(took.size())))]; };
  return {at(0.50), at(0.99), took.back()};
}

void line(const char* what, double ours, double raw) {
  // The ratio is ours over raw SQLite, 0 when the raw time is 0.
  std::printf("%-44s %10.3f ms   raw SQLite %10.3f ms   ratio %.2f\n", what, ours, raw, raw > 0 ? ours / raw : 0.0);
}

}  // namespace

int main() {
  const char* env = std::getenv("BENCH_DIR");
  const char* secs = std::getenv("BENCH_SECONDS");
  // At least 1 s, 60 by default; a value atoi cannot read counts as 1.
  const int seconds = secs ? std::max(1, std::atoi(secs)) : 60;
  const fs::path dir = fs::path(env ? env : fs::temp_directory_path().string()) /
                       ("qelm-ach-bench-" + std::to_string(::getpid()));
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) die("mkdir " + dir.string() + ": " + ec.message());
  const std::string built = (dir / "seed.db").string(), ours = (dir / "service.db").string(),
                    ref = (dir / "raw.db").string();

  const Time now = SystemClock()();
  int64_t streamID = 0;
  Time streamStart{};
  auto t0 = Steady::now();
  seed(built, now, streamID, streamStart);
  {
    // Two copies laid out alike: neither side reads a file grown by
    // interleaved inserts while the other reads a compacted one.
    Raw copy(built);
    // VACUUM INTO writes a compacted copy to each bound path.
    copy.Run("VACUUM INTO ?", ours);
    copy.Run("VACUUM INTO ?", ref);
  }
  fs::remove(built, ec);
  std::printf("synthetic database: %d viewers, %d grants, %d donations, %d streams, %d chat messages, %d pulls "
              "(%.1f s to build)\n",
              kViewers, kGrants, kDonations, kStreams + 1, kChatHistory + kStreamChat, kPulls,
              Ms(Steady::now() - t0) / 1000);

  auto db = storage::DB::Open(ours);
  if (!db) die(db.error().Message());
  // The open stream's row, which OpenStream hands the service as current.
  auto stream = (*db)->Stream(streamID);
  if (!stream) die(stream.error().Message());
  auto hub = std::make_shared<CountingHub>();
  achievements::Sources src;
  src.DB = *db;
  src.Stats = std::make_shared<OpenStream>(*stream);
  src.Channel = [] { return std::string("#bench"); };
  auto svc = achievements::Service::New(hub, nullptr, (dir / "achievements.json").string(), (dir / "assets").string(),
                                        src);
  Raw raw(ref);
  RawFeeds rawFeeds(raw, streamID, streamStart);
  RawEval rawEval(raw, streamID);

  // The burst, each side with its flush beside it.
  const int n = kRate * seconds;
  Burst mine, theirs;
  {
    // The ticker's destructor at the end of this scope stops the service's flushes before the raw
    // burst starts.
    Ticker flush([&] { svc->flush(); });
    mine = burst(n, [&](int k) {
      const int v = chatter(k);
      chat::Incoming m;
      m.ID = "m" + std::to_string(k);
      m.UserID = userID(v);
      m.Login = login(v);
      m.User = display(v);
      m.Text = "привет";
      svc->onChat(m);
    });
  }
  {
    std::mutex rawMu;  // one connection: the ticker and the burst take turns
    std::set<int> dirty;
    // Each tick re-reads the rarity base and evaluates every chatter touched since the last tick.
    Ticker flush([&] {
      std::lock_guard lock(rawMu);
      rawEval.NewFlush();
      for (int v : dirty) rawEval.evaluate(userID(v), SystemClock()());
      dirty.clear();
    });
    theirs = burst(n, [&](int k) {
      std::lock_guard lock(rawMu);
      rawFeeds.onChat(chatter(k), SystemClock()());
      dirty.insert(chatter(k));
    });
  }
  std::printf("chat messages: %d at %d/s over %d s, %d chatters\n", n, kRate, seconds, kChatters);
  line("  per message p50", mine.p50, theirs.p50);
  line("  per message p99", mine.p99, theirs.p99);
  line("  per message max", mine.max, theirs.max);

  // One flush of 1,000 due subjects.
  for (int j = 0; j < kDue; ++j) svc->markDirty(userID(dueViewer(j)), 0ms);
  const int64_t before = hub->events.load();
  t0 = Steady::now();
  svc->flush();
  const double flushMs = Ms(Steady::now() - t0);
  // Only broadcasts made during this flush are counted.
  const int64_t popups = hub->events.load() - before;
  t0 = Steady::now();
  rawEval.NewFlush();
  int rawGranted = 0;
  // The raw side evaluates the same subjects on its own copy, where each counter also starts at
  // 100.
  for (int j = 0; j < kDue; ++j) rawGranted += rawEval.evaluate(userID(dueViewer(j)), SystemClock()());
  const double rawFlushMs = Ms(Steady::now() - t0);
  std::printf("flush of %d due subjects (%lld events broadcast; raw granted %d)\n", kDue,
              static_cast<long long>(popups), rawGranted);
  line("  one flush", flushMs, rawFlushMs);

  // One streamer evaluation, the median of five.
  std::vector<double> a, b;
  // Service and raw timings alternate within each round; after sorting, entry 2 of 5 is the
  // median.
  for (int i = 0; i < 5; ++i) {
    auto ctx = svc->newEvalContext();
    t0 = Steady::now();
    if (auto r = svc->evaluate(ctx, "#streamer", false); !r) die(r.error().Message());
    a.push_back(Ms(Steady::now() - t0));
    t0 = Steady::now();
    rawEval.evaluate("#streamer", SystemClock()());
    b.push_back(Ms(Steady::now() - t0));
  }
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  std::printf("streamer evaluation over %d donations and %d streams (median of 5)\n", kDonations, kStreams + 1);
  line("  one evaluation", a[2], b[2]);

  // Service and database handles are dropped before the directory is removed.
  svc.reset();
  db->reset();
  fs::remove_all(dir, ec);
  return 0;
}
