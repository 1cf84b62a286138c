// The credits build of one stream against the reads it makes, on one
// synthetic database: an open stream with 10k chat messages from 1,500
// chatters, 10k stream events of every kind the build reads, 20k gacha
// pulls and 1k donations. The build runs every section of the default
// settings plus the custom one; the reference runs the same reads through
// the database and the statistics with nothing built from them, so the
// ratio is what the entries, blocks and name keys cost on top.
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/json.h"
#include "donstats/service.h"
#include "platform/tempdir.h"
#include "services/credits/config.h"
#include "services/credits/service.h"
#include "storage/chat_store.h"
#include "storage/db.h"
#include "storage/donations_store.h"

namespace fs = std::filesystem;
using namespace qelm;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

namespace {

// Seeds a fresh database with raw SQLite after DB::Open has created the schema, then times
// credits::Service::Build(0, false) against a bare pass of the six reads it depends on. seed
// writes every row in one transaction, spread through the stream by the at lambda. main writes a
// settings file with the custom section on and builds once, both to warm caches and to count
// blocks and names. Each run then does one build and one bare pass. The medians, their ratio and
// the mean of each read lap go to standard output.
constexpr int kMessages = 10000;
constexpr int kChatters = 1500;
constexpr int kEvents = 10000;
constexpr int kPulls = 20000;
constexpr int kDonations = 1000;

// Every setup failure that is checked ends the run here with exit code 1, so no numbers are
// printed from a half-built database.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "credits bench: %s\n", what.c_str());
  std::exit(1);
}

// Converts a steady-clock duration to fractional milliseconds; for example, 1,500 µs gives 1.5.
double Ms(Steady::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Used only for statements without result rows. On failure the message carries the SQL text and
// SQLite's error, or nothing after the colon when SQLite set no message.
void exec(sqlite3* db, const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) die(std::string(sql) + ": " + (err ? err : ""));
}

// Rows straight into the schema the program made, in one transaction.
void seed(const std::string& path, Time start) {
  // This is a separate raw connection, not DB, so rows skip the app's insert paths. It relies on
  // the tables that the earlier DB::Open in main created.
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) die("open " + path);
  exec(db, "BEGIN");
  // Spreads n rows evenly over 50 minutes (3,000,000 ms), starting 5 minutes after start. With n =
  // 10000 the step is 300 ms, so row 9999 lands at start + 5 min + 2,999,700 ms, just under 55
  // minutes.
  auto at = [&](int i, int n) { return storage::dbTime(start + 5min + std::chrono::milliseconds(i * (3'000'000LL / n))); };
  sqlite3_stmt* st = nullptr;
  // All tables share the one st handle, so each table's statement must be finalized before the
  // next prep overwrites it.
  auto prep = [&](const char* sql) {
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) die(sql);
  };
  // SQLITE_TRANSIENT makes SQLite copy the text. This is needed because most callers pass a
  // temporary string that dies when the call returns.
  auto text = [&](int col, const std::string& v) { sqlite3_bind_text(st, col, v.c_str(), -1, SQLITE_TRANSIENT); };
  // Anything other than SQLITE_DONE aborts. The reset lets the same statement be bound and stepped
  // again for the next row.
  auto step = [&] {
    if (sqlite3_step(st) != SQLITE_DONE) die(sqlite3_errmsg(db));
    sqlite3_reset(st);
  };
  prep("INSERT INTO streams(started_at, last_seen_at, source, title) VALUES (?, ?, 'twitch', 'bench')");
  text(1, storage::dbTime(start));
  text(2, storage::dbTime(start));
  step();
  sqlite3_finalize(st);

  prep("INSERT INTO chat_messages(user, user_id, text, badges_json, created_at) VALUES (?, ?, 'привет всем', ?, ?)");
  for (int i = 0; i < kMessages; ++i) {
    // 7919 and 1500 share no factor, so every block of 1,500 consecutive messages visits each
    // chatter once. The 10,000 messages therefore give 1,000 chatters seven messages and 500
    // chatters six.
    int c = (i * 7919) % kChatters;
    text(1, "Зритель" + std::to_string(c));
    text(2, std::to_string(1000 + c));
    // Only chatters whose index is a multiple of 50 get a moderator badge (30 of 1,500); everyone
    // else gets a subscriber badge.
    text(3, c % 50 == 0 ? R"({"moderator":"1"})" : R"({"subscriber":"12"})");
    text(4, at(i, kMessages));
    step();
  }
  sqlite3_finalize(st);

  prep("INSERT INTO chat_events(kind, payload_json, created_at) VALUES (?, ?, ?)");
  // The kinds are taken in turn, so each kind gets 1,666 or 1,667 of the 10,000 events.
  const char* kinds[] = {"follow", "subscribe", "resub", "subgift", "cheer", "raid"};
  for (int i = 0; i < kEvents; ++i) {
    std::string kind = kinds[i % 6];
    json p{{"kind", kind}, {"user", "Зритель" + std::to_string((i * 31) % kChatters)}, {"message", ""}};
    // The extra fields depend on the kind: resub months run 1 to 40, cheer amounts 100 to 999, and
    // raid viewers 5 to 304.
    if (kind == "resub") p["months"] = 1 + i % 40;
    if (kind == "subgift") {
      p["amount"] = 1;
      p["giftCount"] = 1;
    }
    if (kind == "cheer") p["amount"] = 100 + i % 900;
    if (kind == "raid") p["viewers"] = 5 + i % 300;
    text(1, kind);
    text(2, p.dump());
    text(3, at(i, kEvents));
    step();
  }
  sqlite3_finalize(st);

  prep("INSERT INTO gacha_history(user, user_id, collection, item_id, item_name, rarity, created_at) "
       "VALUES (?, ?, 'cats', ?, ?, ?, ?)");
  // The rarity comes from item % 6, so it is fixed per card: half of the 400 cards are common and
  // a sixth each are rare, epic and legendary.
  const char* rarities[] = {"common", "common", "common", "rare", "epic", "legendary"};
  for (int i = 0; i < kPulls; ++i) {
    // 104729 is prime and does not divide 1500, so pulls cycle through every chatter. Card ids
    // come from (i*13) % 400, which covers all 400 cards.
    int c = (i * 104729) % kChatters;
    int item = (i * 13) % 400;
    text(1, "Зритель" + std::to_string(c));
    text(2, std::to_string(1000 + c));
    text(3, "card" + std::to_string(item));
    text(4, "Карта " + std::to_string(item));
    text(5, rarities[item % 6]);
    text(6, at(i, kPulls));
    step();
  }
  sqlite3_finalize(st);

  prep("INSERT INTO donations(id, provider, user, user_key, amount, currency, amount_main, created_at, received_at) "
       "VALUES (?, 'donatepay', ?, ?, ?, 'RUB', ?, ?, ?)");
  for (int i = 0; i < kDonations; ++i) {
    // There are 300 donor names, each with three or four of the 1,000 donations. Amounts run from
    // 50 to 5,049, and amount_main equals amount because the currency is already RUB.
    int c = (i * 17) % 300;
    std::string name = "Донатер" + std::to_string(c);
    double amount = 50 + (i * 37) % 5000;
    text(1, "d" + std::to_string(i));
    text(2, name);
    // user_key comes from donstats::NameKey of the same name rather than from a fixed string.
    text(3, donstats::NameKey(name));
    sqlite3_bind_double(st, 4, amount);
    sqlite3_bind_double(st, 5, amount);
    text(6, at(i, kDonations));
    text(7, at(i, kDonations));
    step();
  }
  sqlite3_finalize(st);
  exec(db, "COMMIT");
  sqlite3_close(db);
}

// v is taken by value so sorting leaves the caller's vector as it was. It must not be empty. For
// an even size this returns the upper middle element: with 20 runs, index 10 of the sorted values.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Each call of fn is timed separately in milliseconds, one entry per run.
std::vector<double> timed(int runs, const std::function<void()>& fn) {
  std::vector<double> out;
  for (int i = 0; i < runs; ++i) {
    auto t0 = Steady::now();
    fn();
    out.push_back(Ms(Steady::now() - t0));
  }
  return out;
}

}  // namespace

int main() {
  const char* dirEnv = std::getenv("BENCH_DIR");
  const char* runsEnv = std::getenv("BENCH_RUNS");
  // An unset BENCH_RUNS gives 20. Any value below 1, including text that atoi reads as 0, becomes
  // 1, so median never sees an empty vector.
  const int runs = runsEnv ? std::max(1, std::atoi(runsEnv)) : 20;
  auto tmp = platform::TempDir::Make("qelm-credits-bench-", dirEnv ? dirEnv : "");
  if (!tmp) die(tmp.error().Message());
  const std::string path = tmp->Path() + "/app.db";
  // start is an hour back, so all seeded times (at most 55 minutes after start) are already in the
  // past.
  const Time start = Clock::now() - 1h;
  {
    // Opening here creates the schema. The handle is dropped before seed opens its own connection
    // to the same file.
    auto db = storage::DB::Open(path);
    if (!db) die(db.error().Message());
  }
  seed(path, start);

  auto db = storage::DB::Open(path);
  if (!db) die(db.error().Message());
  // The broadcast callback does nothing, so notices from the statistics service cost no output.
  auto stats = std::make_shared<donstats::Service>(
      *db, [](std::string_view, const json&) {}, tmp->Path() + "/donate-stats.json", nullptr);
  credits::FileConfig cfg = credits::DefaultConfig();
  // The custom section is enabled with two lines, so the build goes through every section, custom
  // included.
  for (auto& s : cfg.Sections)
    if (s.Kind == "custom") {
      s.Enabled = true;
      s.Lines = {"Мама", "Папа"};
    }
  // The settings file must exist before Service::New, which is given its path.
  if (auto st = credits::writeJSONFile(tmp->Path() + "/credits.json", ordered_json(cfg)); !st)
    die(st.error().Message());
  credits::Sources src{.DB = *db,
                       .Stats = stats,
                       .Rarity = [](std::string_view id) -> std::pair<std::string, int64_t> {
                         if (id == "legendary") return {"Легендарная", 3};
                         if (id == "epic") return {"Эпическая", 2};
                         if (id == "rare") return {"Редкая", 1};
                         return {"Обычная", 0};
                       },
                       .Channel = [] { return std::string("bench"); }};
  auto svc = credits::Service::New(nullptr, nullptr, tmp->Path() + "/credits.json", tmp->Path() + "/credits", src);

  // Warm both paths once: the settings' first read, SQLite's page cache.
  auto t0 = Steady::now();
  // This first build is timed and printed on its own and is kept out of the medians.
  auto [first, st] = svc->Build(0, false);
  std::fprintf(stderr, "first build: %.0f ms\n", Ms(Steady::now() - t0));
  if (!st) die(st.error().Message());
  size_t items = 0;
  // Names are summed over all blocks for the summary line.
  for (const auto& b : first.Sections) items += b.Items.size();

  // Each read's own time, summed over the runs, says where the time goes.
  const char* readNames[] = {"stream range", "chat events", "chat activity", "gacha spins", "gacha drops", "donors"};
  // Indexes follow readNames, one slot per lap of bare.
  std::vector<double> readMs(6, 0);
  auto bare = [&] {
    auto mark = Steady::now();
    // Each lap charges the time since the previous mark to read i and then moves the mark, so the
    // six slots add up to the whole pass.
    auto lap = [&](int i) {
      auto t = Steady::now();
      readMs[i] += Ms(t - mark);
      mark = t;
    };
    auto range = stats->StreamRangeByID(0);
    if (!range) die(range.error().Message());
    lap(0);
    // The upper bound is one second past now so rows stamped up to the present fall inside the
    // range.
    Time from = range->first.From, to = Clock::now() + 1s;
    (void)(*db)->ChatEventsBetween(from, to);
    lap(1);
    (void)(*db)->ChatActivityBetween(from, to);
    lap(2);
    (void)(*db)->GachaSpinsBetween(from, to);
    lap(3);
    (void)(*db)->GachaDropsBetween(from, to);
    lap(4);
    (void)stats->statsIn(from, to, "");
    lap(5);
  };
  // This warm-up pass's laps are zeroed right after, so the means cover only the timed runs.
  bare();
  std::fill(readMs.begin(), readMs.end(), 0);
  // Interleaved, so that a change of the machine's load falls on both.
  std::vector<double> built, reads;
  // Each run does one build followed by one bare pass.
  for (int i = 0; i < runs; ++i) {
    auto a = timed(1, [&] { (void)svc->Build(0, false); });
    auto b = timed(1, bare);
    built.push_back(a[0]);
    reads.push_back(b[0]);
  }
  const double mb = median(built), mr = median(reads);
  std::printf("credits build: %d messages, %d events, %d pulls, %d donations; %zu blocks, %zu names\n", kMessages,
              kEvents, kPulls, kDonations, first.Sections.size(), items);
  std::printf("  Build(0)            median %8.2f ms over %d runs\n", mb, runs);
  std::printf("  bare reads          median %8.2f ms over %d runs\n", mr, runs);
  // The ratio prints as 0 rather than dividing when the reads' median is 0.
  std::printf("  ratio build/reads   %8.2f\n", mr > 0 ? mb / mr : 0.0);
  // readMs holds sums over all runs; dividing by runs gives the mean per pass.
  for (int i = 0; i < 6; ++i) std::printf("    %-16s mean %8.2f ms\n", readNames[i], readMs[i] / runs);
  return 0;
}
