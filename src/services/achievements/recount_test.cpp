// The recount from history over a seeded app.db: what every stored
// message, event, pull and donation counts for, that a second run changes
// nothing, that it is refused while one runs, and how it runs at start.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "services/achievements/metrics.h"
#include "services/achievements/service_test_support.h"
#include "testing/achievements_gen/achievements_gen.h"

namespace qelm::achievements {
namespace {

using namespace std::chrono_literals;
using testing::achgen::Writer;

// Every row of the counters, marks and grants as text, in a fixed order.
std::string Dump(const std::string& path) {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  std::string out;
  for (const char* sql : {"SELECT * FROM ach_counters ORDER BY subject, metric",
                          "SELECT * FROM ach_marks ORDER BY subject, stream_id, kind",
                          "SELECT * FROM ach_granted ORDER BY subject, achievement_id"}) {
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql, -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    while (sqlite3_step(st) == SQLITE_ROW) {
      for (int c = 0; c < sqlite3_column_count(st); ++c) {
        auto* text = sqlite3_column_text(st, c);
        out += text ? reinterpret_cast<const char*>(text) : "NULL";
        out += '|';
      }
      out += '\n';
    }
    sqlite3_finalize(st);
    out += "--\n";
  }
  sqlite3_close(db);
  return out;
}

void RawExec(const std::string& path, const char* sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  sqlite3_close(db);
}

std::string Event(std::string_view kind, std::string_view user, std::string_view extra = "") {
  return fmt::format(R"({{"kind":"{}","user":"{}"{}}})", kind, user, extra);
}

class Recount : public test::ServiceBench {
 protected:
  // Three streams (two ended, one open), chat in and between them, every
  // kind of stored event, pulls, donations, and what the live feeds had
  // written before: Eve holds the second stream's first and top marks,
  // Gus and Hal stand at 20 messages.
  void Seed() {
    const Time t = Now();
    s1Start_ = t - 48h;
    s2Start_ = t - 24h;
    s3Start_ = t - 1h;
    // A night hour (local time) on a day without streams.
    for (int h = 0; h < 24 && IsZero(night_); ++h)
      if (isNight(t - 96h + std::chrono::hours(h))) night_ = t - 96h + std::chrono::hours(h) + 10min;
    ASSERT_FALSE(IsZero(night_));

    auto w = Writer::Open(dir_ / "app.db").value();
    s1_ = w->Stream(s1Start_, s1Start_ + 3h);
    s2_ = w->Stream(s2Start_, s2Start_ + 3h);
    s3_ = w->Stream(s3Start_, Time{});
    auto in = [](Time start, int minute) { return start + std::chrono::minutes(minute); };

    // Stream 1: the broadcaster writes first and is no chatter; Cid is the
    // first that counts; Ann and Bob tie at three.
    w->Message(in(s1Start_, 1), "Boss", "99", R"({"broadcaster":"1","subscriber":"12"})");
    w->Message(in(s1Start_, 2), "Cid", "3");
    for (int i = 0; i < 3; ++i) {
      w->Message(in(s1Start_, 3 + i), "Ann", "1");
      w->Message(in(s1Start_, 10 + i), "Bob", "2");
    }
    // Never counted: blank, a chat bot, the channel itself, an unreadable time.
    w->Message(in(s1Start_, 20), "  ", "50");
    w->Message(in(s1Start_, 21), "Nightbot", "51");
    w->Message(in(s1Start_, 22), "chan", "52");
    RawExecLater("INSERT INTO chat_messages (user, user_id, text, created_at) VALUES ('Ann', '1', 'x', 'вчера')");

    // Stream 2 (its marks held by Eve): Dan first, Hal the most.
    w->Viewer("5", "5", "eve", "Eve", s2Start_);
    w->Mark("5", s2_, "first");
    w->Mark("5", s2_, "top");
    for (const char* id : {"7", "8"}) {
      w->Viewer(id, id, "", id[0] == '7' ? "Gus" : "Hal", s2Start_);
      w->Counter(id, "messages", 20);
    }
    for (int i = 0; i < 5; ++i) w->Message(in(s2Start_, 1 + i), "Dan", "4");
    for (int i = 0; i < 12; ++i) w->Message(in(s2Start_, 10 + i), "Gus", "7");
    for (int i = 0; i < 30; ++i) w->Message(in(s2Start_, 30 + i), "Hal", "8");

    // Stream 3, still open: Fay first, Ann the most; nobody is its top.
    w->Message(in(s3Start_, 1), "Fay", "6");
    w->Message(in(s3Start_, 2), "Ann", "1");
    w->Message(in(s3Start_, 3), "Ann", "1");

    // Outside every stream, at night, without a user id.
    w->Message(night_, "Olga", "");

    // Gifts. Older notices say only amounts: a bundle of 5 and its 5
    // singles (Gia), 3 singles (Hoa), a bundle of 5 and 6 singles (Ivo).
    // Newer ones say what they are (Jon: a bundle of 5, its 5 notices, and
    // a lone gift of 3 months). Kai's gifts outside streams fall on two days.
    auto gift = [&](Time at, std::string_view user, std::string_view extra) {
      w->Event(at, "subgift", Event("subgift", user, extra));
    };
    gift(in(s1Start_, 30), "Gia", R"(,"amount":5)");
    for (int i = 0; i < 5; ++i) gift(in(s1Start_, 30), "Gia", R"(,"amount":1)");
    for (int i = 0; i < 3; ++i) gift(in(s1Start_, 31), "Hoa", "");
    gift(in(s1Start_, 32), "Ivo", R"(,"amount":5)");
    for (int i = 0; i < 6; ++i) gift(in(s1Start_, 32), "Ivo", R"(,"amount":1)");
    gift(in(s1Start_, 33), "Jon", R"(,"amount":5,"giftCount":5)");
    for (int i = 0; i < 5; ++i) gift(in(s1Start_, 33), "Jon", R"(,"amount":1,"inGiftBatch":true)");
    gift(in(s1Start_, 34), "Jon", R"(,"amount":3,"giftCount":1)");
    gift(night_, "Kai", R"(,"amount":4)");
    for (int i = 0; i < 3; ++i) gift(night_ + 24h, "Kai", R"(,"amount":1)");
    // Renewals, follows, raids, bits and streaks.
    w->Event(in(s1Start_, 40), "resub", Event("resub", "Lea"));
    w->Event(in(s1Start_, 41), "subscribe", Event("subscribe", "AnAnonymousGifter", R"(,"months":3)"));
    w->Event(in(s1Start_, 42), "subgift", Event("subgift", "anAnonymousGifter"));
    w->Event(in(s1Start_, 43), "follow", Event("follow", "Max"));
    w->Event(in(s1Start_, 44), "raid", Event("raid", "Ned", R"(,"viewers":40)"));
    w->Event(in(s2Start_, 44), "raid", Event("raid", "Ned", R"(,"viewers":25)"));
    w->Event(in(s1Start_, 45), "cheer", Event("cheer", "Oto", R"(,"amount":100)"));
    w->Event(in(s1Start_, 46), "cheer", Event("cheer", "Oto", R"(,"amount":-5)"));
    w->Event(in(s1Start_, 47), "watch_streak", Event("watch_streak", "Pia", R"(,"streakCount":7)"));
    w->Event(in(s1Start_, 48), "watch_streak", Event("watch_streak", "Pia", R"(,"streakCount":3)"));
    w->Event(in(s1Start_, 49), "redemption", Event("redemption", "Ann"));
    w->Event(in(s1Start_, 50), "cheer", "not json");

    // Pulls: Ann three, Quin (never in chat) one, one without a user id.
    for (int i = 0; i < 3; ++i) w->Pull(in(s1Start_, 60 + i), "1", "Ann", "pack", "c" + std::to_string(i), "common");
    w->Pull(in(s1Start_, 63), "9", "Quin", "pack", "c1", "common");
    w->Pull(in(s1Start_, 64), "", "Ghost", "pack", "c1", "common");
    // Donations: Rita never wrote; the anonymous one makes nobody a viewer.
    w->Donation(in(s1Start_, 70), "d1", "Rita", 500);
    w->Donation(in(s1Start_, 71), "d2", "Аноним", 100);
    w->Donation(in(s1Start_, 72), "d3", "Ann", 200);
    ASSERT_TRUE(w->Commit());
    w.reset();
    for (const auto& sql : later_) RawExec(dir_ / "app.db", sql.c_str());
  }
  void RawExecLater(std::string sql) { later_.push_back(std::move(sql)); }

  Service& MakeRecounting(Options opts = {}) {
    WriteSettings();
    Sources src;
    src.Channel = [] { return std::string("#Chan"); };
    return Make(std::move(src), std::move(opts));
  }
  // Settings with achievements that the seeded history reaches.
  void WriteSettings() {
    FileConfig c = WithCustom({Custom("talk5", 5),
                               {.ID = "gift6", .Name = "Щедрый", .Icon = "🎁", .Metric = "gifts", .Threshold = 6,
                                .Enabled = true},
                               {.ID = "don500", .Name = "Меценат", .Icon = "💰", .Metric = "donated",
                                .Threshold = 500, .Enabled = true},
                               {.ID = "spin3", .Name = "Крутит", .Icon = "🎰", .Metric = "spins", .Threshold = 3,
                                .Enabled = true}});
    ASSERT_TRUE(platform::MkdirAll(dir_ / "config"));
    ASSERT_TRUE(platform::WriteFile(path_, ordered_json(c).dump(2)));
  }
  double Counter(const std::string& subject, const std::string& metric) {
    auto all = db_->AchCounters(subject).value();
    return all.contains(metric) ? all.at(metric) : -1;
  }
  int64_t Marks(const std::string& subject, const std::string& kind) {
    auto all = db_->AchMarkCounts(subject).value();
    return all.contains(kind) ? all.at(kind) : 0;
  }
  bool HasMark(const std::string& subject, int64_t stream, const std::string& kind) {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open_v2((dir_ / "app.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM ach_marks WHERE subject = ? AND stream_id = ? AND kind = ?", -1, &st,
                       nullptr);
    sqlite3_bind_text(st, 1, subject.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(st, 2, stream);
    sqlite3_bind_text(st, 3, kind.c_str(), -1, SQLITE_TRANSIENT);
    const bool held = sqlite3_step(st) == SQLITE_ROW && sqlite3_column_int64(st, 0) > 0;
    sqlite3_finalize(st);
    sqlite3_close(db);
    return held;
  }
  bool Holds(const std::string& subject, const std::string& id) {
    auto ids = GrantIDs(subject);
    return std::find(ids.begin(), ids.end(), id) != ids.end();
  }
  bool Known(const std::string& name) { return db_->FindAchViewer(name).value().has_value(); }
  bool HistoryDone() {
    auto text = platform::ReadFile(path_);
    if (!text) return false;
    auto j = ParseJSON(*text);
    return j && j->value("historyDone", false);
  }

  Time s1Start_{}, s2Start_{}, s3Start_{}, night_{};
  int64_t s1_ = 0, s2_ = 0, s3_ = 0;
  std::vector<std::string> later_;
};

TEST_F(Recount, CountsTheSeededHistory) {
  Seed();
  Service& s = MakeRecounting();
  auto r = s.Recount();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Streams, 3);
  EXPECT_EQ(r->Messages, 7 + 47 + 3 + 1);
  EXPECT_EQ(r->Events, 39);
  EXPECT_EQ(r->Spins, 5);

  const std::string olga = db_->FindAchViewer("Olga").value()->Subject;
  struct Want {
    std::string subject, metric;
    double value;  // -1: no such counter
  } counters[] = {
      {"1", "messages", 5},          // Ann: three in stream 1, two in stream 3
      {"2", "messages", 3},          // Bob
      {"4", "messages", 5},          // Dan
      {"7", "messages", 20},         // Gus: 12 in history, 20 live
      {"8", "messages", 30},         // Hal: 30 in history, 20 live
      {olga, "messages", 1},         // outside every stream
      {olga, "night", 1},
      {"99", "messages", -1},        // the broadcaster
      {"51", "messages", -1},        // a chat bot
      {"52", "messages", -1},        // the channel
      {"#streamer", "s_chatters", 3},
      {"#streamer", "s_messages", 47},
      {"#streamer", "s_subs", 2},    // Lea's renewal and the anonymous one; no gift
      {"#streamer", "s_followers", 1},
      {"#streamer", "s_raid", 40},
  };
  for (const auto& c : counters) EXPECT_EQ(Counter(c.subject, c.metric), c.value) << c.subject << " " << c.metric;

  struct ByName {
    std::string name, metric;
    double value;
  } named[] = {
      {"Gia", "gifts", 5},  {"Hoa", "gifts", 3},   {"Ivo", "gifts", 6},        {"Jon", "gifts", 6},
      {"Kai", "gifts", 7},  {"Lea", "sub_months", 1}, {"Ned", "raids", 2},     {"Ned", "raid_viewers", 40},
      {"Oto", "bits", 100}, {"Pia", "watch_streak", 7},
  };
  for (const auto& c : named) {
    auto v = db_->FindAchViewer(c.name).value();
    ASSERT_TRUE(v) << c.name;
    EXPECT_EQ(Counter(v->Subject, c.metric), c.value) << c.name << " " << c.metric;
  }
  // Who became a viewer: chatters, pullers and donors, not the follower,
  // the anonymous gifter, the anonymous donor or the broadcaster.
  for (const char* name : {"Quin", "Rita", "Olga"}) EXPECT_TRUE(Known(name)) << name;
  for (const char* name : {"Max", "AnAnonymousGifter", "Аноним", "Boss", "Nightbot"}) EXPECT_FALSE(Known(name)) << name;

  struct Mark {
    std::string subject;
    int64_t* stream;
    std::string kind;
    bool held;
  } marks[] = {
      {"3", &s1_, "first", true},  {"1", &s1_, "top", true},   {"2", &s1_, "top", true},
      {"3", &s1_, "top", false},   {"99", &s1_, "first", false}, {"5", &s2_, "first", true},
      {"5", &s2_, "top", true},    {"4", &s2_, "first", false}, {"8", &s2_, "top", false},
      {"6", &s3_, "first", true},  {"1", &s3_, "top", false},   {"1", &s1_, "attend", true},
      {"1", &s3_, "attend", true}, {"8", &s2_, "attend", true},
  };
  for (const auto& m : marks) EXPECT_EQ(HasMark(m.subject, *m.stream, m.kind), m.held) << m.subject << " " << m.kind;
  EXPECT_EQ(Marks(olga, "attend"), 0);

  // Grants from the bulk data (Ann's pulls, Rita's donations) and the
  // counters: six gifts for Ivo, Jon and Kai, not for Gia.
  struct Grant {
    std::string name, id;
    bool held;
  } grants[] = {
      {"Ann", "spin3", true}, {"Ann", "talk5", true}, {"Ann", "don500", false}, {"Rita", "don500", true},
      {"Ivo", "gift6", true}, {"Jon", "gift6", true}, {"Kai", "gift6", true},   {"Gia", "gift6", false},
      {"Bob", "talk5", false}, {"Hal", "talk5", true},
  };
  for (const auto& g : grants)
    EXPECT_EQ(Holds(db_->FindAchViewer(g.name).value()->Subject, g.id), g.held) << g.name << " " << g.id;
}

TEST_F(Recount, ASecondRunChangesNothingAndNothingIsAnnounced) {
  Seed();
  Service& s = MakeRecounting();
  auto first = s.Recount();
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_GT(first->Granted, 0);
  const std::string before = Dump(dir_ / "app.db");

  Advance(1h);
  auto second = s.Recount();
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(second->Granted, 0);
  EXPECT_EQ(Dump(dir_ / "app.db"), before);

  const auto viewers = db_->AchViewers().value();
  for (const auto& v : viewers) {
    const auto grants = db_->AchGrants(v.Subject).value();
    for (const auto& g : grants) {
      EXPECT_EQ(g.StreamID, -1) << g.Subject << " " << g.AchievementID;
      EXPECT_TRUE(g.Notified) << g.Subject << " " << g.AchievementID;
    }
  }
  EXPECT_TRUE(rec_->Of("achievement:show").empty());
  EXPECT_EQ(rec_->Of("achievement:granted"),
            (std::vector<json>{{{"recount", true}, {"count", first->Granted}}, {{"recount", true}, {"count", 0}}}));
  EXPECT_TRUE(HistoryDone());
}

// A recount or a silent grant holds the flag; a recount asked for meanwhile
// is refused at once and the running pass goes on.
TEST_F(Recount, OneAtATime) {
  for (const bool silent : {false, true}) {
    SCOPED_TRACE(silent ? "beside a silent grant" : "beside a recount");
    std::mutex mu;
    std::condition_variable cv;
    bool inside = false, release = false;
    auto hold = [&] {
      std::unique_lock lock(mu);
      inside = true;
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
    };
    Options opts;
    if (silent) {
      opts.silentPass = hold;
    } else {
      opts.recountPass = [&](const Context&) { hold(); };
    }
    Service& s = MakeRecounting(std::move(opts));
    HistoryCounted();  // no recount of its own at the start
    Result<RecountResult> running = Fail("not run");
    std::thread th;
    if (silent) {
      ASSERT_TRUE(s.Start());
      ASSERT_TRUE(s.SaveConfig(DefaultConfig()));  // asks for a silent grant
    } else {
      th = std::thread([&] { running = s.Recount(); });
    }
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return inside; });
    }
    auto refused = s.Recount();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Message(), "пересчёт уже идёт");
    {
      std::lock_guard lock(mu);
      release = true;
    }
    cv.notify_all();
    if (silent) {
      s.waitSilentGrant();
      ASSERT_TRUE(s.Stop());
      EXPECT_TRUE(s.Recount()) << "free again";
    } else {
      th.join();
      EXPECT_TRUE(running) << "the running one goes on";
    }
  }

  Service& noDB = Make({}, {}, true);
  EXPECT_EQ(noDB.Recount().error().Message(), "база данных недоступна");
}

TEST_F(Recount, RunsAtTheFirstStartAndAgainAfterAFailure) {
  Seed();
  // A read that fails: the stored events are gone.
  RawExec(dir_ / "app.db", "ALTER TABLE chat_events RENAME TO chat_events_away");
  Service& s = MakeRecounting();
  ASSERT_TRUE(s.Start());
  ASSERT_TRUE(qelm::testing::Eventually([&] { return !s.Status().LastError.empty(); }, 10s));
  EXPECT_EQ(s.Status().LastError, "пересчёт по истории: no such table: chat_events");
  EXPECT_FALSE(HistoryDone());
  EXPECT_EQ(Counter("8", "messages"), 30) << "what was written before the failure stays";
  EXPECT_TRUE(rec_->Of("achievement:granted").empty());
  ASSERT_TRUE(s.Stop());

  RawExec(dir_ / "app.db", "ALTER TABLE chat_events_away RENAME TO chat_events");
  ASSERT_TRUE(s.Start());
  ASSERT_TRUE(qelm::testing::Eventually([&] { return HistoryDone(); }, 10s));
  ASSERT_TRUE(qelm::testing::Eventually([&] { return !rec_->Of("achievement:granted").empty(); }, 10s));
  EXPECT_EQ(rec_->Of("achievement:granted").front()["recount"], true);
  EXPECT_EQ(s.Status().LastError, "");
  EXPECT_TRUE(Holds(db_->FindAchViewer("Ivo").value()->Subject, "gift6"));
  ASSERT_TRUE(s.Stop());

  // Once done, a start counts nothing again.
  rec_->Clear();
  ASSERT_TRUE(s.Start());
  ASSERT_TRUE(s.Stop());
  EXPECT_TRUE(rec_->Of("achievement:granted").empty());
}

TEST_F(Recount, AStopEndsTheStartedRecountEarly) {
  Seed();
  std::thread stopper;
  std::atomic<bool> stopping{false};
  Service* svc = nullptr;
  Options opts;
  opts.recountPass = [&](const Context& ctx) {
    stopper = std::thread([&] { (void)svc->Stop(); });
    stopping = true;
    // The recount goes on once the stop has cancelled it.
    while (!ctx.Done()) std::this_thread::sleep_for(1ms);
  };
  Service& s = MakeRecounting(std::move(opts));
  svc = &s;
  ASSERT_TRUE(s.Start());
  ASSERT_TRUE(qelm::testing::Eventually([&] { return stopping.load(); }, 10s));
  stopper.join();
  EXPECT_FALSE(s.Status().Running);
  EXPECT_FALSE(HistoryDone());
  EXPECT_EQ(s.Status().LastError, "") << "a stop is no failure";
  EXPECT_TRUE(rec_->Of("achievement:granted").empty());
  EXPECT_EQ(Counter("8", "messages"), 20) << "stopped before its first batch";
}

}  // namespace
}  // namespace qelm::achievements
