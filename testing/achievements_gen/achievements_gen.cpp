/*
 * Fills an app.db with rows of chosen times for tests and benchmarks. Open migrates the file
 * through DB::Open, then opens its own bare connection and begins one write transaction. Every row
 * method goes through run, which reuses prepared statements and stops at the first error, and
 * Commit reports that error or commits. Generate derives the stream times from now and spreads
 * messages, events, pulls and donations evenly over the ended streams by index, so a given shape
 * and now always give the same rows.
 */
#include "testing/achievements_gen/achievements_gen.h"

#include <sqlite3.h>

#include <fmt/format.h>

#include <algorithm>

#include "storage/ach_store.h"
#include "storage/db.h"

namespace qelm::testing::achgen {

using namespace std::chrono_literals;

// Viewer i's user id is offset by 100000, so viewer 0 is "100000".
std::string UserID(int64_t i) { return std::to_string(100000 + i); }
std::string Login(int64_t i) { return "viewer" + std::to_string(i); }
std::string Display(int64_t i) { return "Viewer" + std::to_string(i); }

namespace {

// SQLITE_TRANSIENT has SQLite copy the text at bind time, so the view may end before the step.
void bindOne(sqlite3_stmt* st, int i, std::string_view v) {
  sqlite3_bind_text(st, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
}
void bindOne(sqlite3_stmt* st, int i, const std::string& v) { bindOne(st, i, std::string_view(v)); }
void bindOne(sqlite3_stmt* st, int i, int64_t v) { sqlite3_bind_int64(st, i, v); }
void bindOne(sqlite3_stmt* st, int i, double v) { sqlite3_bind_double(st, i, v); }

std::string at(Time t) { return storage::dbTime(t); }

}  // namespace

// The DB object lives only inside the block, so its migration runs first and its connection is
// gone before the bare one opens. busy_timeout lets BEGIN IMMEDIATE wait up to five seconds for
// the write lock, which it then holds until Commit or the destructor.
Result<std::unique_ptr<Writer>> Writer::Open(const std::string& path) {
  {
    auto db = storage::DB::Open(path);  // the schema and every migration
    if (!db) return Fail(db.error());
  }
  sqlite3* raw = nullptr;
  if (sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    std::string msg = raw ? sqlite3_errmsg(raw) : "out of memory";
    sqlite3_close(raw);
    return Fail("open " + path + ": " + msg);
  }
  std::unique_ptr<Writer> w(new Writer(raw));
  if (sqlite3_exec(raw, "PRAGMA busy_timeout = 5000; BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK)
    return Fail(std::string("begin: ") + sqlite3_errmsg(raw));
  return w;
}

Writer::~Writer() {
  for (auto& [sql, st] : stmts_) sqlite3_finalize(st);
  if (open_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(db_);
}

// Statements are cached by the address of the SQL text, which each method passes as the same
// literal on every call. After an error or a commit nothing runs. Bindings are cleared and then
// set 1..N in argument order, and the statement is stepped until done; any other end is kept as
// the error.
template <class... A>
void Writer::run(const char* sql, const A&... args) {
  if (!err_.empty() || !open_) return;
  sqlite3_stmt* st = nullptr;
  for (auto& [s, p] : stmts_)
    if (s == sql) st = p;
  if (!st) {
    if (sqlite3_prepare_v2(db_, sql, -1, &st, nullptr) != SQLITE_OK) {
      err_ = std::string(sqlite3_errmsg(db_)) + ": " + sql;
      return;
    }
    stmts_.emplace_back(sql, st);
  }
  sqlite3_reset(st);
  sqlite3_clear_bindings(st);
  int i = 0;
  (bindOne(st, ++i, args), ...);
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
  }
  if (rc != SQLITE_DONE) err_ = std::string(sqlite3_errmsg(db_)) + ": " + sql;
}

// An open stream gets empty text as ended_at and its start as last_seen_at. The id returned is the
// connection's last inserted rowid.
int64_t Writer::Stream(Time start, Time end) {
  run("INSERT INTO streams (started_at, ended_at, last_seen_at) VALUES (?, ?, ?)", at(start),
      IsZero(end) ? std::string() : at(end), at(IsZero(end) ? start : end));
  return sqlite3_last_insert_rowid(db_);
}

void Writer::Message(Time t, std::string_view user, std::string_view userID, std::string_view badgesJSON) {
  run("INSERT INTO chat_messages (user, user_id, text, badges_json, created_at) VALUES (?, ?, 'привет', ?, ?)", user,
      userID, badgesJSON, at(t));
}

void Writer::Event(Time t, std::string_view kind, std::string_view payloadJSON) {
  run("INSERT INTO chat_events (kind, payload_json, created_at) VALUES (?, ?, ?)", kind, payloadJSON, at(t));
}

void Writer::Pull(Time t, std::string_view userID, std::string_view user, std::string_view collection,
                  std::string_view itemID, std::string_view rarity) {
  run("INSERT INTO gacha_history (user, user_id, collection, item_id, item_name, rarity, created_at) "
      "VALUES (?, ?, ?, ?, 'Карта', ?, ?)",
      user, userID, collection, itemID, rarity, at(t));
}

// The amount is stored both as amount and as amount_main, and the donor key is derived from the
// name.
void Writer::Donation(Time t, std::string_view id, std::string_view user, double roubles) {
  run("INSERT INTO donations (id, provider, user, user_key, amount, amount_main, created_at, received_at) "
      "VALUES (?, 'synthetic', ?, ?, ?, ?, ?, ?)",
      id, user, storage::achNameKey(user), roubles, roubles, at(t), at(t));
}

void Writer::Viewer(std::string_view subject, std::string_view userID, std::string_view login, std::string_view name,
                    Time seen) {
  run("INSERT INTO ach_viewers (subject, user_id, login, name, name_key, first_seen, last_seen) "
      "VALUES (?, ?, ?, ?, ?, ?, ?)",
      subject, userID, login, name, storage::achNameKey(name), at(seen), at(seen));
}

// A second value for the same subject and metric replaces the first.
void Writer::Counter(std::string_view subject, std::string_view metric, double value) {
  run("INSERT INTO ach_counters (subject, metric, value, updated_at) VALUES (?, ?, ?, '2020-01-01T00:00:00Z') "
      "ON CONFLICT (subject, metric) DO UPDATE SET value = excluded.value",
      subject, metric, value);
}

// Duplicate marks are ignored; grants below are likewise ignored when duplicated and are stored as
// already notified.
void Writer::Mark(std::string_view subject, int64_t streamID, std::string_view kind) {
  run("INSERT OR IGNORE INTO ach_marks (subject, stream_id, kind) VALUES (?, ?, ?)", subject, streamID, kind);
}

void Writer::Grant(std::string_view subject, std::string_view achievementID, std::string_view name, Time t,
                   int64_t streamID) {
  run("INSERT OR IGNORE INTO ach_granted (subject, achievement_id, name, granted_at, stream_id, notified) "
      "VALUES (?, ?, ?, ?, ?, 1)",
      subject, achievementID, name, at(t), streamID);
}

// The first recorded error wins over everything, and a second Commit fails. After COMMIT, the
// TRUNCATE checkpoint writes the WAL back into the database file and empties the log.
Status Writer::Commit() {
  if (!err_.empty()) return Fail(err_);
  if (!open_) return Fail("committed already");
  if (sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
    return Fail(std::string("commit: ") + sqlite3_errmsg(db_));
  open_ = false;
  sqlite3_exec(db_, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
  return {};
}

// Ended stream s starts at now − 24·(n−s) h − 4 h and lasts three hours. With n = 30, the newest
// (s = 29) starts 28 h ago and ends 25 h ago. The open stream, if any, starts an hour ago with a
// zero end.
Result<Made> Generate(const std::string& path, const Shape& shape, Time now) {
  if (shape.viewers < 1 || shape.streams < 1) return Fail("a history needs a viewer and a stream");
  auto w = Writer::Open(path);
  if (!w) return Fail(w.error());
  Writer& out = **w;
  Made made;
  const int64_t n = shape.streams;
  constexpr auto kLength = 3h;
  const auto startOf = [&](int64_t s) { return now - std::chrono::hours(24 * (n - s)) - 4h; };
  for (int64_t s = 0; s < n; ++s) made.streamIDs.push_back(out.Stream(startOf(s), startOf(s) + kLength));
  if (shape.openStream) {
    made.openStart = now - 1h;
    made.openStreamID = out.Stream(made.openStart, Time{});
  }
  // The i-th of count rows, spread evenly over the ended streams in order.
  const auto inStreams = [&](int64_t i, int64_t count) {
    // Row i of count goes to stream i·n/count, at (i·n mod count)·10800/count seconds in. With n =
    // 30 and count = 100, row 5 lands in stream 1, 5400 s after its start.
    const int64_t s = i * n / count;
    const auto offset = std::chrono::seconds((i * n % count) * 10800 / count);
    return std::make_pair(s, startOf(s) + offset);
  };
  const int64_t v = shape.viewers;

  for (int64_t m = 0; m < shape.messages; ++m) {
    auto [s, t] = inStreams(m, shape.messages);
    // Six hours before a stream start falls in the gap after the previous stream, which ended 21
    // hours before that start.
    if (m % 5 == 4) t -= 6h;  // between two streams
    // The broadcaster's messages use user id "1" and a broadcaster badge.
    if (m % 1000 == 999) {
      out.Message(t, "Streamer", "1", R"({"broadcaster":"1"})");
      continue;
    }
    // One message in three from the forty regulars, so that a stream has
    // a few leaders; the rest from everybody.
    const int64_t who = m % 3 == 0 ? (m / 3) % std::min<int64_t>(40, v) : (m * 7919) % v;
    // One message in twenty, those with m mod 20 = 7, is stored without a user id.
    out.Message(t, Display(who), m % 20 == 7 ? "" : UserID(who));
  }

  for (int64_t e = 0; e < shape.events; ++e) {
    auto [s, t] = inStreams(e, shape.events);
    const int64_t who = (e * 104729) % v;
    const std::string user = Display(who);
    const auto payload = [&](std::string_view kind, std::string_view extra) {
      // Doubled braces are literal braces in fmt; extra adds fields after "system".
      return fmt::format(R"({{"kind":"{}","user":"{}","message":"","system":""{}}})", kind, user, extra);
    };
    // A gift bundle in every tenth group of ten: the new notices say what
    // they are, every third bundle is an older one that only says amounts.
    switch (e % 10) {
      case 0: out.Event(t, "follow", payload("follow", "")); break;
      case 1: out.Event(t, "resub", payload("resub", fmt::format(R"(,"months":{})", e % 24))); break;
      case 2: out.Event(t, "subscribe", payload("subscribe", "")); break;
      case 3: out.Event(t, "raid", payload("raid", fmt::format(R"(,"viewers":{})", 1 + e % 300))); break;
      case 4: out.Event(t, "cheer", payload("cheer", R"(,"amount":100)")); break;
      case 5: out.Event(t, "watch_streak", payload("watch_streak", fmt::format(R"(,"streakCount":{})", 1 + e % 10)));
        break;
      // The bundle notice is followed by three single notices one, two and three seconds later.
      // Older bundles carry amounts only; newer ones add giftCount and inGiftBatch.
      case 6: {
        const bool older = (e / 10) % 3 == 0;
        out.Event(t, "subgift", payload("subgift", older ? R"(,"amount":3)" : R"(,"amount":3,"giftCount":3)"));
        for (int k = 0; k < 3; ++k)
          out.Event(t + std::chrono::seconds(k + 1), "subgift",
                    payload("subgift", older ? R"(,"amount":1)" : R"(,"amount":1,"inGiftBatch":true)"));
        // The three singles count against events, so the loop resumes at the next multiple of ten.
        e += 3;
        break;
      }
      default: out.Event(t, "subgift", payload("subgift", R"(,"amount":1,"giftCount":1)")); break;
    }
  }

  // Of every ten pulls, one is legendary, one rare and eight common; items cycle through card-0 to
  // card-39.
  static constexpr const char* kRarities[] = {"legendary", "common", "common", "common", "common",
                                              "rare",      "common", "common", "common", "common"};
  for (int64_t p = 0; p < shape.pulls; ++p) {
    auto [s, t] = inStreams(p, shape.pulls);
    const int64_t who = (p * 11) % v;
    out.Pull(t, UserID(who), Display(who), "pack", "card-" + std::to_string(p % 40), kRarities[p % 10]);
  }

  for (int64_t d = 0; d < shape.donations; ++d) {
    auto [s, t] = inStreams(d, shape.donations);
    const int64_t who = (d * 3) % v;
    // Every fiftieth donation is anonymous, and amounts cycle 100, 150 … 400 roubles.
    out.Donation(t, "d" + std::to_string(d), d % 50 == 0 ? "Аноним" : Display(who), 100 + static_cast<double>(d % 7) * 50);
  }

  // Live rows are dated a day before the oldest stream's day. Viewer i attends ended stream i mod
  // n.
  if (shape.liveRows) {
    const Time old = now - std::chrono::hours(24 * (n + 1));
    for (int64_t i = 0; i < v; ++i) {
      out.Viewer(UserID(i), UserID(i), Login(i), Display(i), old);
      out.Counter(UserID(i), "messages", static_cast<double>(i % 90));
      out.Mark(UserID(i), made.streamIDs[static_cast<size_t>(i % n)], "attend");
    }
    const auto& ids = shape.grantIDs;
    int64_t grants = 0;
    // Viewers below grants − 6·viewers get seven grants and the rest six, stopping at grants in
    // total. With 10 viewers and 65 grants, viewers 0–4 get 35 and viewers 5–9 get 30. Grant k of
    // viewer i takes grantIDs[(i + 5k) mod size].
    for (int64_t i = 0; i < v && grants < shape.grants && !ids.empty(); ++i) {
      const int64_t each = i < shape.grants - 6 * v ? 7 : 6;
      for (int64_t k = 0; k < each && grants < shape.grants; ++k, ++grants)
        out.Grant(UserID(i), ids[static_cast<size_t>((i + k * 5) % static_cast<int64_t>(ids.size()))], Display(i), old,
                  made.streamIDs[static_cast<size_t>(i % n)]);
    }
  }
  if (auto st = out.Commit(); !st) return Fail(st.error());
  return made;
}

}  // namespace qelm::testing::achgen
