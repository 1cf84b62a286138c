/*
 * Tests the donation statistics Service against a real database in a temporary directory. The
 * fixture opens the DB and gives the DB and the Service the same adjustable clock. It collects
 * every emitted event under a mutex so that tests can drain them with take(). Tests either insert
 * rows directly or feed donations through Record, then check Period, Recent, the config edits, and
 * the notices and chat lines that result. Config is written to the file at path_ before the call
 * under test.
 */
#include "donstats/service.h"

#include <condition_variable>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "applog/log.h"
#include "platform/platform.h"
#include "storage/db.h"
#include "storage/donations_store.h"
#include "testing/support.h"

namespace qelm::donstats {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// Tests write the no-break space as "_".
std::string shown(std::string s) {
  // U+00A0 is two bytes in UTF-8, so each match replaces exactly 2 bytes. Searching from the start
  // each time still ends, because every pass removes one match.
  for (size_t p; (p = s.find("\u00A0")) != std::string::npos;) s.replace(p, 2, "_");
  return s;
}

// One emitted event, as captured by the fixture's emit callback.
struct Event {
  std::string name;
  json payload;
};

class StatsTest : public ::testing::Test {
 protected:
  // The same clock lambda goes to the DB and to the Service, so received-at stamps and period
  // ranges both follow setNow. The emit callback locks mu_, the mutex take() uses, so capturing
  // and draining events never race.
  void SetUp() override {
    auto db = storage::DB::Open(dir_ / "app.db");
    ASSERT_TRUE(db) << db.error().Message();
    db_ = *db;
    db_->SetClock([this] { return clock(); });
    svc_ = std::make_shared<Service>(
        db_,
        [this](std::string_view name, const json& payload) {
          std::lock_guard lock(mu_);
          events_.push_back({std::string(name), payload});
        },
        path_, nullptr, [this] { return clock(); });
  }
  Time clock() {
    std::lock_guard lock(mu_);
    return now_;
  }
  void setNow(Time t) {
    std::lock_guard lock(mu_);
    now_ = t;
  }
  // value() throws if the text does not parse, which ends the test.
  static Time At(const char* rfc3339) { return ParseRFC3339(rfc3339).value(); }

  // A live donation in roubles, created now_ + offset.
  donations::Donation don(const std::string& id, const std::string& user, double amount,
                          std::chrono::seconds offset = 0s) {
    // The id gets the provider prefix, so "1" becomes "donationalerts:1", the key the tests look
    // up with db_->Donation.
    donations::Donation d;
    d.ID = "donationalerts:" + id;
    d.Provider = "donationalerts";
    d.User = user;
    d.Amount = amount;
    d.Currency = "RUB";
    d.CreatedAt = clock() + offset;
    return d;
  }
  // Writes a row straight to the DB, bypassing Record, so no events are emitted and no live
  // normalisation happens. UserKey comes from NameKey so that grouping matches the Service's.
  void insert(const std::string& id, const std::string& user, double amount, Time at, bool recordOnly = false,
              bool excluded = false) {
    storage::DonationRow r;
    r.ID = id;
    r.Provider = "donationalerts";
    r.User = user;
    r.UserKey = NameKey(user);
    r.Amount = amount;
    r.Currency = "RUB";
    r.CreatedAt = at;
    r.RecordOnly = recordOnly;
    r.Excluded = excluded;
    ASSERT_TRUE(db_->InsertDonation(r));
  }
  // The edit starts from the defaults and is normalised before writing, so each test states only
  // what it changes.
  void saveConfig(const std::function<void(Config&)>& edit) {
    Config c = DefaultConfig();
    edit(c);
    c.normalize();
    ASSERT_TRUE(writeJSONFile(path_, ToJSON(c)));
  }
  // Clears every captured event, including those whose name does not match, so a filtered take
  // also throws the others away.
  std::vector<Event> take(std::string_view name = "") {
    std::lock_guard lock(mu_);
    std::vector<Event> out;
    for (auto& e : events_)
      if (name.empty() || e.name == name) out.push_back(e);
    events_.clear();
    return out;
  }
  int64_t rows() { return db_->DonationCount().value(); }

  qelm::testing::TempDir dir_;
  // Relies on dir_ being declared first, so the temporary directory exists before this path is
  // built from it.
  std::string path_ = dir_ / "config/donate-stats.json";
  std::shared_ptr<storage::DB> db_;
  std::shared_ptr<Service> svc_;
  std::mutex mu_;
  // The fixed "now"; don() offsets are taken from it.
  Time now_ = ParseRFC3339("2025-03-12T12:00:00Z").value();
  std::vector<Event> events_;
};

// ---- statistics ----

TEST_F(StatsTest, RankingAndWhatCounts) {
  saveConfig([](Config& c) { c.Hidden = {"Hidden One"}; });
  Time t = At("2025-03-01T10:00:00Z");
  insert("a1", "Fox", 300, t);
  insert("b1", "Owl", 500, t + 1min);
  insert("a2", "  fox ", 200, t + 2min);     // same donor, written differently
  insert("h1", "Hidden One", 1000, t + 3min);  // counts in total and count only
  insert("r1", "Bear", 5000, t + 4min, true);  // biggest only
  insert("x1", "Gone", 9000, t + 5min, false, true);  // excluded: nowhere
  insert("n1", "Аноним", 2000, t + 6min);       // anonymous, excluded by default
  auto all = svc_->Period("all");
  ASSERT_TRUE(all) << all.error().Message();
  EXPECT_EQ(all->Label, "за всё время");
  // 4000 = 300 + 500 + 200 + 1000 (hidden) + 2000 (anonymous). The record-only r1 and the excluded
  // x1 are left out, so Count is 5 and only Owl and Fox are ranked.
  EXPECT_EQ(all->Total, 4000);
  EXPECT_EQ(all->Count, 5);
  ASSERT_EQ(all->Donors.size(), 2u);
  // Both have 500: Owl's last donation (t+1) is earlier than Fox's (t+2).
  EXPECT_EQ(all->Donors[0].Name, "Owl");
  EXPECT_EQ(all->Donors[0].Place, 1);
  EXPECT_EQ(all->Donors[1].Name, "Fox");
  // "Fox" and "  fox " share the trimmed, lower-cased key, so they are one donor with 500 from two
  // donations.
  EXPECT_EQ(all->Donors[1].Key, "fox");
  EXPECT_EQ(all->Donors[1].Count, 2);
  EXPECT_EQ(all->Donors[1].Place, 2);
  ASSERT_TRUE(all->Biggest);
  // The record-only row still competes for biggest; the excluded 9000 does not.
  EXPECT_EQ(all->Biggest->ID, "r1");
  EXPECT_EQ(all->Biggest->Amount, 5000);
}

TEST_F(StatsTest, AnonymousDonorsWhenShown) {
  saveConfig([](Config& c) {
    c.Anonymous = "show";
    c.AnonymousName = "Гость";
  });
  Time t = At("2025-03-01T10:00:00Z");
  insert("n1", "Аноним", 2000, t);
  insert("n2", "", 100, t + 1min);
  insert("n3", "Anonymous", 100, t + 2min);
  auto all = svc_->Period("all").value();
  ASSERT_EQ(all.Donors.size(), 1u);
  EXPECT_EQ(all.Donors[0].Name, "Гость");
  // The explicit length 5 is needed because the key starts with a NUL byte. 2200 = 2000 + 100 +
  // 100, since the name "Аноним", an empty name and "Anonymous" all count as the anonymous donor.
  EXPECT_EQ(all.Donors[0].Key, std::string("\0anon", 5));
  EXPECT_EQ(all.Donors[0].Amount, 2200);
  EXPECT_EQ(all.Biggest->Name, "Гость");
}

TEST_F(StatsTest, SumsAreRoundedToKopecksAndEqualBiggestKeepsTheEarlier) {
  Time t = At("2025-03-01T10:00:00Z");
  insert("a", "A", 100.005, t);
  insert("b1", "B", 0.1, t + 1min);
  insert("b2", "B", 0.2, t + 2min);
  insert("c1", "C", 100.005, t + 3min);
  auto all = svc_->Period("all").value();
  ASSERT_EQ(all.Donors.size(), 3u);
  // 100.005 rounds to 100.01. A and C tie, and A ranks first because its donation is earlier.
  EXPECT_EQ(all.Donors[0].Amount, 100.01);
  EXPECT_EQ(all.Donors[0].Name, "A");
  // 0.1 + 0.2 is not exactly 0.3 in double; the sum is rounded to kopecks.
  EXPECT_EQ(all.Donors[2].Amount, 0.3);
  EXPECT_EQ(all.Biggest->ID, "a");
  auto text = EncodeJSON(ToJSON(all));
  // The JSON shows the rounded 0.3, not a long binary fraction.
  EXPECT_THAT(text, ::testing::HasSubstr("\"amount\":0.3,"));
}

TEST_F(StatsTest, StreamPeriodWithoutStreamIsEmpty) {
  insert("a", "A", 100, At("2025-03-12T11:00:00Z"));
  // With no stream started the range collapses to now_..now_, so the donation an hour earlier is
  // not counted.
  auto s = svc_->Period("stream").value();
  EXPECT_EQ(s.Period, "stream");
  EXPECT_EQ(s.Label, "стрима");
  EXPECT_EQ(s.Count, 0);
  EXPECT_EQ(s.Range.From, now_);
  EXPECT_EQ(s.Range.To, now_);
  EXPECT_FALSE(s.Biggest);
}

// ---- recording ----

TEST_F(StatsTest, RecordStoresLiveDonationsOnce) {
  auto d = don("1", "  Fox ", 150);
  svc_->Record(d);
  svc_->Record(d);  // delivered twice
  auto test = don("2", "T", 10);
  test.Test = true;
  svc_->Record(test);
  // The id becomes "donationalerts: ", which counts as a real id, while the all-space id set below
  // is refused.
  svc_->Record(don(" ", "Blank", 10));
  auto blank = don("", "Blank", 10);
  blank.ID = "  ";
  svc_->Record(blank);
  EXPECT_EQ(rows(), 2);  // "donationalerts: " is a real id; the blank one is not
  auto row = db_->Donation("donationalerts:1").value();
  EXPECT_EQ(row.User, "Fox");
  EXPECT_EQ(row.UserKey, "fox");
  EXPECT_EQ(row.Source, "live");
  EXPECT_EQ(row.AmountMain, 150);
  EXPECT_EQ(row.ReceivedAt, now_);
  // Only the two stored rows emit donate:stats. The duplicate, the test donation and the blank id
  // emit nothing.
  EXPECT_EQ(take("donate:stats").size(), 2u);
}

// A second connection's trigger refuses inserts as a full disk does: the
// outage is logged once when it starts and once when rows are saved again.
TEST_F(StatsTest, AFailingStoreIsLoggedWhenItStartsAndWhenItEnds) {
  std::string logs = dir_ / "logs";
  // Returns a closer, which must run before the log file is read.
  auto close = applog::Setup(logs, "1.0.0");
  ASSERT_TRUE(close) << close.error().Message();
  sqlite3* side = nullptr;
  // A second connection to the same file adds a trigger that the Service's connection then hits.
  ASSERT_EQ(sqlite3_open((dir_ / "app.db").c_str(), &side), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(side,
                         "CREATE TRIGGER full_disk BEFORE INSERT ON donations "
                         "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  for (const char* id : {"1", "2", "3"}) svc_->Record(don(id, "Fox", 100));
  EXPECT_EQ(rows(), 0);
  ASSERT_EQ(sqlite3_exec(side, "DROP TRIGGER full_disk", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(side);
  svc_->Record(don("4", "Owl", 100));
  svc_->Record(don("5", "Owl", 100));
  EXPECT_EQ(rows(), 2);
  (*close)();

  std::string log = platform::ReadFile(logs + "/qelm.log").value();
  auto count = [&](std::string_view needle) {
    size_t n = 0;
    // Starting the next search one byte after each hit counts every occurrence.
    for (size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) ++n;
    return n;
  };
  // Three failures give one start line, three per-donation lines, and one recovery line carrying
  // lost=3.
  EXPECT_EQ(count("msg=\"store failed, rows are not saved\" rows=donations err="), 1u) << log;
  EXPECT_EQ(count("msg=\"donation stats: store failed\""), 3u) << "each lost donation is named\n" << log;
  EXPECT_EQ(count("msg=\"store recovered, rows are saved again\" rows=donations lost=3"), 1u) << log;
}

TEST_F(StatsTest, ForeignSumsGetTheirRoubleValueInKopecks) {
  // The port-1 address is never reached; the static rate below is what gets used.
  auto rates = std::make_shared<Rates>("http://127.0.0.1:1/none", nullptr, [this] { return clock(); });
  rates->SetStatic({{"USD", 91.23456}});
  svc_->SetRates(rates);
  auto usd = don("1", "Sam", 10.5);
  // Stored as "USD". 10.5 × 91.23456 = 957.96288, kept as 957.96.
  usd.Currency = " usd ";
  svc_->Record(usd);
  auto eur = don("2", "Eve", 10);
  eur.Currency = "EUR";  // no rate: the rouble value stays unset
  svc_->Record(eur);
  auto given = don("3", "Kim", 10);
  given.Currency = "USD";
  given.AmountMain = 777;  // a converted sum from the service wins
  svc_->Record(given);
  EXPECT_EQ(db_->Donation("donationalerts:1")->AmountMain, 957.96);  // 957.962...
  EXPECT_EQ(db_->Donation("donationalerts:1")->Currency, "USD");
  // With no EUR rate the rouble value stays 0.
  EXPECT_EQ(db_->Donation("donationalerts:2")->AmountMain, 0);
  EXPECT_EQ(db_->Donation("donationalerts:3")->AmountMain, 777);
}

TEST_F(StatsTest, RecordNoticeForAllTimeWithoutStream) {
  svc_->Record(don("1", "Fox", 1000, -2h));
  // A first donation has nothing to beat, and an equal amount does not count as a record.
  EXPECT_TRUE(take("donate:notice").empty());  // the first donation sets no record
  svc_->Record(don("2", "Owl", 1000, -1h));
  EXPECT_TRUE(take("donate:notice").empty());  // equal is no record
  svc_->Record(don("3", "Bear", 12500));
  auto n = take("donate:notice");
  ASSERT_EQ(n.size(), 1u);
  EXPECT_EQ(n[0].payload["kind"], "record-all");
  // The amount is written with no-break spaces as the thousands separator and before the rouble
  // sign.
  EXPECT_EQ(shown(n[0].payload["text"]), "Новый рекорд за всё время: Bear — 12_500_₽!");
  EXPECT_TRUE(n[0].payload["alert"].get<bool>());
  EXPECT_TRUE(n[0].payload["sound"].get<bool>());
  EXPECT_TRUE(n[0].payload["id"].get<std::string>().starts_with("record-all-"));
}

TEST_F(StatsTest, OnlyTheFirstQualifyingRecordPeriodSpeaks) {
  // A stream started an hour ago, so both donations fall inside it.
  ASSERT_TRUE(db_->StartStream(now_ - 1h, "twitch", "s"));
  svc_->Record(don("1", "Fox", 100, -30min));
  // 900 beats 100 both in the stream and for all time, yet only the stream notice is sent.
  svc_->Record(don("2", "Owl", 900, -20min));
  auto n = take("donate:notice");
  ASSERT_EQ(n.size(), 1u);
  EXPECT_EQ(n[0].payload["kind"], "record-stream");
}

TEST_F(StatsTest, MissedDonationsAreStoredWithoutNotices) {
  svc_->Record(don("1", "Fox", 100, -1h));
  auto late = don("2", "Owl", 5000);
  late.Missed = true;
  // Drops the first donation's events so that only the missed donation's events are checked.
  take();
  svc_->Record(late);
  EXPECT_TRUE(db_->Donation("donationalerts:2")->Missed);
  auto ev = take();
  ASSERT_EQ(ev.size(), 1u);
  // A missed donation updates the stats but sends no notice, though 5000 would otherwise set a
  // record.
  EXPECT_EQ(ev[0].name, "donate:stats");
}

// A donor's name goes into the text as written: one pass over the template.
TEST_F(StatsTest, PlaceholdersInsideValuesStay) {
  // The user value "{total}" is not expanded again, and the unknown "{x}" stays as written.
  EXPECT_EQ(fillText("{user}: {amount} of {total} {x}", {{"user", "{total}"}, {"amount", "5"}, {"total", "9"}}),
            "{total}: 5 of 9 {x}");
  // In "{{user}}" only the inner placeholder is replaced; the unclosed "{user" stays.
  EXPECT_EQ(fillText("{{user}} {user", {{"user", "u"}}), "{u} {user");
  svc_->Record(don("1", "Fox", 100, -1h));
  svc_->Record(don("2", "{total}", 500));
  auto n = take("donate:notice");
  ASSERT_EQ(n.size(), 1u);
  EXPECT_EQ(shown(n[0].payload["text"]), "Новый рекорд за всё время: {total} — 500_₽!");
}

TEST_F(StatsTest, LeaderNotice) {
  saveConfig([](Config& c) {
    c.Notices.Record.Enabled = false;
    c.Notices.Leader.Enabled = true;
    c.Notices.Leader.Periods = {"all"};
  });
  svc_->Record(don("1", "Fox", 500, -3h));
  // A 500 that ties the leader's 500 does not take first place.
  svc_->Record(don("2", "Owl", 500, -2h));  // level with the leader: no notice
  EXPECT_TRUE(take("donate:notice").empty());
  // Owl's 501 passes Fox's 500, which triggers the leader notice.
  svc_->Record(don("3", "Owl", 1));
  auto n = take("donate:notice");
  ASSERT_EQ(n.size(), 1u);
  EXPECT_EQ(n[0].payload["kind"], "leader-all");
  EXPECT_EQ(n[0].payload["text"], "Owl выходит на первое место за всё время!");
  EXPECT_FALSE(n[0].payload["sound"].get<bool>());
}

TEST_F(StatsTest, HiddenDonorsReachThresholdsButNoRecords) {
  saveConfig([](Config& c) {
    c.Hidden = {"Ghost"};
    c.Notices.Record.Periods = {"all"};
    c.Thresholds = {{"t", true, "every", 1000, "day", "{total}", false, true, false}};
  });
  svc_->Record(don("1", "Fox", 100, -1h));
  // Ghost's 5000 takes the day total past 1000 and sets off the threshold, but as a hidden donor
  // it sets no record.
  svc_->Record(don("2", "Ghost", 5000));
  auto n = take("donate:notice");
  ASSERT_EQ(n.size(), 1u);
  EXPECT_EQ(n[0].payload["kind"], "threshold");
}

TEST_F(StatsTest, Thresholds) {
  struct Case {
    const char* mode;
    std::vector<double> before;
    double amount;
    std::vector<std::string> want;
  } cases[] = {
      {"every", {900}, 1200, {"2_000_₽ / 2_100_₽"}},
      {"every", {1000}, 500, {}},
      {"every", {}, 999, {}},
      {"every", {}, 1000, {"1_000_₽ / 1_000_₽"}},
      {"once", {999}, 1, {"1_000_₽ / 1_000_₽"}},
      {"once", {1000}, 5000, {}},
  };
  int n = 0;
  for (const Case& c : cases) {
    saveConfig([&](Config& cfg) {
      cfg.Notices.Record.Enabled = false;
      cfg.Thresholds = {{"t", true, c.mode, 1000, "day", "{amount} / {total}", false, false, true}};
    });
    // Each case gets its own Service on the shared DB; the day shift below keeps earlier cases'
    // rows out of this day's total.
    auto fresh = std::make_shared<Service>(
        db_, [this](std::string_view name, const json& p) { events_.push_back({std::string(name), p}); }, path_,
        nullptr, [this] { return clock(); });
    // Each case in a day of its own.
    setNow(At("2025-03-12T12:00:00Z") + std::chrono::hours(24 * n++));
    int i = 0;
    // Ids carry the case number so they stay unique across cases. The earlier donations sit one
    // minute before now, in the same day.
    for (double b : c.before) fresh->Record(don(std::to_string(n) + "b" + std::to_string(i++), "A", b, -1min));
    // Drops the events from the setup donations.
    take();
    fresh->Record(don(std::to_string(n) + "x", "B", c.amount));
    std::vector<std::string> got;
    for (auto& e : take("donate:notice")) {
      EXPECT_EQ(e.payload["kind"], "threshold");
      EXPECT_TRUE(e.payload["id"].get<std::string>().starts_with("threshold-t-"));
      EXPECT_TRUE(e.payload["alert"].get<bool>());  // neither alert nor chat: the overlay
      got.push_back(shown(e.payload["text"]));
    }
    EXPECT_EQ(got, c.want) << c.mode << " " << c.amount;
  }
}

// The chat line runs on a task of its own: Record returns while the chat
// sender still waits.
TEST_F(StatsTest, ChatLinesDoNotHoldTheDonationThread) {
  saveConfig([](Config& c) {
    c.Notices.Record.Enabled = false;
    c.Thresholds = {{"t", true, "every", 1000, "day", "Собрано {total}", true, false, true}};
  });
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  std::vector<std::string> said;
  // The sender blocks until the test releases it, standing in for a slow chat.
  svc_->SetSay([&](const std::string& text) {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return release; });
    said.push_back(text);
    cv.notify_all();
  });
  svc_->Record(don("1", "A", 2100));
  {
    std::lock_guard lock(m);
    // Record has already returned, while the sender is still blocked.
    EXPECT_TRUE(said.empty());
    release = true;
  }
  cv.notify_all();
  std::unique_lock lock(m);
  // The chat line is sent after release; the wait gives up after 5s instead of hanging.
  ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return !said.empty(); }));
  // The day total of 2100 fills the {total} placeholder.
  EXPECT_EQ(shown(said[0]), "Собрано 2_100_₽");
  // Chat only: not on the overlay.
  EXPECT_TRUE(take("donate:notice").empty());
}

TEST_F(StatsTest, RuleWithChatAndAlertGoesToBoth) {
  // "{previous}" is the record that was beaten, so Owl's 200 shows Fox's 100.
  saveConfig([](Config& c) { c.Notices.Record = {true, {"all"}, "{user} {previous}", true, true, false}; });
  std::mutex m;
  std::vector<std::string> said;
  svc_->SetSay([&](const std::string& t) {
    std::lock_guard lock(m);
    said.push_back(t);
  });
  svc_->Record(don("1", "Fox", 100, -1h));
  svc_->Record(don("2", "Owl", 200));
  // Chat is sent asynchronously, so this polls until the line arrives.
  ASSERT_TRUE(qelm::testing::Eventually([&] {
    std::lock_guard lock(m);
    return !said.empty();
  }));
  EXPECT_EQ(shown(said[0]), "Owl 100_₽");
  EXPECT_EQ(take("donate:notice").size(), 1u);
}

// ---- donor rules ----

TEST_F(StatsTest, MergeHideAndRecent) {
  Time t = At("2025-03-01T10:00:00Z");
  insert("1", "lazy cat", 100, t);
  insert("2", "LazyCat", 200, t + 1min);
  insert("3", "Owl", 50, t + 2min);
  // Both spellings reduce to the keys "lazy cat" and "lazycat", and they show as Кот with 100 +
  // 200 = 300.
  ASSERT_TRUE(svc_->Merge({"lazy cat", " LAZYCAT "}, "Кот"));
  auto all = svc_->Period("all").value();
  ASSERT_EQ(all.Donors.size(), 2u);
  EXPECT_EQ(all.Donors[0].Name, "Кот");
  EXPECT_EQ(all.Donors[0].Amount, 300);
  // A later merge into the same name in capitals rewrites every alias.
  ASSERT_TRUE(svc_->Merge({"Owl"}, "КОТ"));
  auto cfg = svc_->Config().value();
  EXPECT_EQ(cfg.Aliases, (std::map<std::string, std::string>{{"lazy cat", "КОТ"}, {"lazycat", "КОТ"}, {"owl", "КОТ"}}));
  // An all-space target is refused with this message.
  EXPECT_EQ(svc_->Merge({"x"}, "  ").error().Message(), "укажите, под каким ником показывать");

  // Hiding a merged name hides its target.
  ASSERT_TRUE(svc_->SetHidden("Owl", true));
  // Hiding the alias "Owl" stores its target, lower-cased.
  EXPECT_EQ(svc_->Config()->Hidden, (std::vector<std::string>{"кот"}));
  // Every donor now maps to the hidden target, so both lists are empty.
  EXPECT_TRUE(svc_->Recent(5)->empty());
  EXPECT_TRUE(svc_->Period("all")->Donors.empty());
  ASSERT_TRUE(svc_->SetHidden("lazycat", false));
  // Unmerge matches the name regardless of case.
  ASSERT_TRUE(svc_->Unmerge("OWL"));
  auto recent = svc_->Recent(2).value();
  ASSERT_EQ(recent.size(), 2u);
  // Most recent first: Owl at t+2, then the merged donor at t+1.
  EXPECT_EQ(recent[0].Name, "Owl");
  EXPECT_EQ(recent[1].Name, "КОТ");
  auto ev = take();
  // Five successful changes (two merges, two hides, one unmerge) each emit both events; the
  // refused merge emits neither.
  EXPECT_EQ(std::count_if(ev.begin(), ev.end(), [](auto& e) { return e.name == "donate:stats"; }), 5);
  EXPECT_EQ(std::count_if(ev.begin(), ev.end(), [](auto& e) { return e.name == "donate:stats-config"; }), 5);
}

TEST_F(StatsTest, SaveConfigKeepsStoredDonorRules) {
  ASSERT_TRUE(svc_->SetHidden("Fox", true));
  ASSERT_TRUE(svc_->Merge({"a"}, "B"));
  Config c = DefaultConfig();
  c.DayStartHour = 3;
  c.Hidden = {"someone"};
  c.Aliases = {{"x", "Y"}};
  // The Hidden and Aliases values in c are ignored; the file's stored donor rules are kept.
  ASSERT_TRUE(svc_->SaveConfig(c));
  auto back = loadConfig(path_).value();
  EXPECT_EQ(back.DayStartHour, 3);
  EXPECT_EQ(back.Hidden, (std::vector<std::string>{"fox"}));
  EXPECT_EQ(back.Aliases, (std::map<std::string, std::string>{{"a", "B"}}));
  take();
  c.Widgets[0].ID = "Bad Id";
  // A bad widget id fails before anything is written or emitted.
  EXPECT_EQ(svc_->SaveConfig(c).error().Message(), "неверный id виджета \"Bad Id\"");
  EXPECT_TRUE(take().empty());
  EXPECT_EQ(svc_->Config()->DayStartHour, 3);
}

TEST_F(StatsTest, DamagedFileMeansDefaultsUntilASave) {
  ASSERT_TRUE(platform::MkdirAll(dir_ / "config"));
  ASSERT_TRUE(platform::WriteFile(path_, "{broken"));
  // The damaged file cannot be read, so Config() reports an error.
  EXPECT_FALSE(svc_->Config());
  // config() falls back to the defaults, which have two widgets.
  EXPECT_EQ(svc_->config().Widgets.size(), 2u);
  // Donor-rule edits fail while the file cannot be read.
  EXPECT_FALSE(svc_->SetHidden("x", true));
  Config c = DefaultConfig();
  c.Hidden = {"kept"};
  ASSERT_TRUE(svc_->SaveConfig(c));
  // With no readable file, the Hidden list given to SaveConfig is the one that gets stored.
  EXPECT_EQ(svc_->Config()->Hidden, (std::vector<std::string>{"kept"}));
}

TEST_F(StatsTest, ConfigCopiesAreIndependent) {
  auto a = svc_->Config().value();
  a.Widgets.clear();
  EXPECT_EQ(svc_->Config()->Widgets.size(), 2u);
}

}  // namespace
}  // namespace qelm::donstats
