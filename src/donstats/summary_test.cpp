/*
 * Tests the read-back side of the donation service: stream summaries rendered from a template,
 * per-day overviews, CSV export, manual donation edits and history import. Each test gets a fresh
 * database in a temporary directory and a Service wired to a fixed clock. Every broadcast event is
 * captured under a mutex so tests can pull events by name. Settings reach the Service through the
 * JSON config file, so a test rewrites that file with saveSummary or writeJSONFile before the call
 * under test. The time zone is pinned to Moscow (UTC+3), which turns the UTC inputs into the local
 * days and times the assertions expect.
 */
#include <cstdlib>
#include <mutex>

#include <gtest/gtest.h>

#include "donstats/service.h"
#include "storage/db.h"
#include "storage/donations_store.h"
#include "testing/support.h"

namespace qelm::donstats {
namespace {

using namespace std::chrono_literals;

std::string shown(std::string s) {
  for (size_t p; (p = s.find("\u00A0")) != std::string::npos;) s.replace(p, 2, "_");
  return s;
}

class ReadBackTest : public ::testing::Test {
 protected:
  // Any existing TZ is saved before the override so TearDown can restore it. The database and the
  // Service both read now_ through lambdas, so a test moves time just by assigning now_.
  void SetUp() override {
    if (const char* tz = std::getenv("TZ")) oldTZ_ = tz, hadTZ_ = true;
    setenv("TZ", "Europe/Moscow", 1);
    db_ = storage::DB::Open(dir_ / "app.db").value();
    db_->SetClock([this] { return now_; });
    svc_ = std::make_shared<Service>(
        db_,
        [this](std::string_view e, const json& p) {
          // Import progress events are emitted while a background import runs, so events_ is only
          // touched under mu_.
          std::lock_guard lock(mu_);
          events_.push_back({std::string(e), p});
        },
        path_, nullptr, [this] { return now_; });
  }
  void TearDown() override {
    svc_.reset();
    if (hadTZ_) setenv("TZ", oldTZ_.c_str(), 1);
    else unsetenv("TZ");
  }
  // Inserts a live donation row directly. A negative main means derive the rouble value: RUB
  // amounts count in full and other currencies store 0, so 999 USD lands as 0 ₽ unless main is
  // given.
  void insert(const std::string& id, const std::string& user, double amount, Time at, std::string currency = "RUB",
              std::string message = "", std::string provider = "donatepay", double main = -1) {
    storage::DonationRow r;
    r.ID = id;
    r.Provider = provider;
    r.User = user;
    r.UserKey = NameKey(user);
    r.Amount = amount;
    r.Currency = currency;
    r.AmountMain = main >= 0 ? main : (currency == "RUB" ? amount : 0);
    r.Message = message;
    r.CreatedAt = at;
    ASSERT_TRUE(db_->InsertDonation(r));
  }
  // Writes the default config with only the summary block replaced, normalized before it is saved.
  void saveSummary(bool amounts, const char* sep, const char* tmpl = "") {
    Config c = DefaultConfig();
    c.Summary = {tmpl, amounts, sep};
    c.normalize();
    ASSERT_TRUE(writeJSONFile(path_, ToJSON(c)));
  }
  // Returns the JSON of every captured event with the given name, then clears all captured events
  // including other names. Each call therefore sees only what happened since the previous call.
  std::vector<std::string> names(std::string_view event) {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (auto& [e, p] : events_)
      if (e == event) out.push_back(EncodeJSON(p));
    events_.clear();
    return out;
  }
  static Time At(const char* s) { return ParseRFC3339(s).value(); }

  qelm::testing::TempDir dir_;
  std::string path_ = dir_ / "donate-stats.json";
  std::shared_ptr<storage::DB> db_;
  std::shared_ptr<Service> svc_;
  // 21:00Z is local midnight in Moscow. The overview tests still see March 12 as the last day
  // because the default day start hour moves the day boundary past midnight.
  Time now_ = At("2025-03-12T21:00:00Z");
  std::mutex mu_;
  std::vector<std::pair<std::string, json>> events_;
  std::string oldTZ_;
  bool hadTZ_ = false;
};

TEST_F(ReadBackTest, SummaryOfAStream) {
  // With no stream rows, Summary(0) fails with the no-streams message instead of summarising an
  // empty range.
  EXPECT_EQ(svc_->Summary(0).error().Message(), "стримов ещё не было");
  ASSERT_TRUE(db_->StartStream(At("2025-03-12T18:00:00Z"), "twitch", ""));
  insert("1", "Fox", 1000, At("2025-03-12T18:10:00Z"));
  insert("2", "Owl", 500, At("2025-03-12T18:20:00Z"));
  insert("3", "Bear", 2000, At("2025-03-12T18:30:00Z"));
  // {date} renders as local day.month.year. Under the "lines" separator, {donors} puts each name
  // and amount on its own line with a trailing newline. {top} is ordered by amount descending and
  // {biggest} is the single largest donation. An unknown placeholder such as {x} is left verbatim.
  saveSummary(true, "lines", "Итог {date}: {donors}всего {total}, {count} донатов. Топ: {top}. Рекорд: {biggest} {x}");
  auto s = svc_->Summary(0).value();
  // Donors keep donation-time order while Top is reordered by amount: Bear (2000) leads although
  // he donated last, and the total is 1000 + 500 + 2000 = 3500.
  EXPECT_EQ(s.Donors, (std::vector<std::string>{"Fox", "Owl", "Bear"}));
  ASSERT_EQ(s.Top.size(), 3u);
  EXPECT_EQ(s.Top[0].Name, "Bear");
  EXPECT_EQ(shown(s.Text),
            "Итог 12.03.2025: \nFox (1_000_₽)\nOwl (500_₽)\nBear (2_000_₽)\nвсего 3_500_₽, 3 донатов. "
            "Топ: Bear — 2_000_₽, Fox — 1_000_₽, Owl — 500_₽. Рекорд: Bear — 2_000_₽ {x}");
  // An empty template falls back to the default thank-you line. With amounts off, names are listed
  // without sums and separated by commas.
  saveSummary(false, "comma");
  // A new Service is built over the same database and config file, this time with no broadcaster.
  svc_ = std::make_shared<Service>(db_, nullptr, path_, nullptr, [this] { return now_; });
  EXPECT_EQ(svc_->Summary(0)->Text, "Спасибо за поддержку на стриме: Fox, Owl, Bear! \u2764\uFE0F");
  auto j = ToJSON(*svc_->Summary(0));
  EXPECT_EQ(j["donors"].size(), 3u);
}

TEST_F(ReadBackTest, SummaryOfAnEmptyStreamAndBracedNames) {
  // A manual stream opened at now_ holds no donations, so every list placeholder renders empty and
  // the total is zero.
  auto [row, st] = svc_->StartManualStream();
  ASSERT_TRUE(st);
  saveSummary(false, "comma", "[{donors}] [{top}] {total}");
  auto s = svc_->Summary(row.ID).value();
  EXPECT_TRUE(s.Top.empty());
  EXPECT_TRUE(s.Donors.empty());
  EXPECT_EQ(shown(s.Text), "[] [] 0_₽");
  auto j = ToJSON(s);
  // Empty lists are asserted to serialise as JSON arrays rather than null.
  EXPECT_TRUE(j["top"].is_array());
  EXPECT_TRUE(j["donors"].is_array());
  // A donor literally named "{total}" shows that substitution runs in a single pass: the name is
  // printed as-is and is not expanded into the total.
  insert("1", "{total}", 100, now_);
  EXPECT_EQ(shown(svc_->Summary(row.ID)->Text), "[{total}] [{total} — 100_₽] 100_₽");
}

TEST_F(ReadBackTest, OverviewDays) {
  insert("1", "A", 100, At("2025-03-12T10:00:00Z"), "RUB", "", "donatepay");
  insert("2", "B", 300, At("2025-03-12T11:00:00Z"), "RUB", "", "donationalerts");
  insert("3", "C", 50, At("2025-03-11T01:00:00Z"), "RUB", "", "manual");  // 04:00 local: still the 10th
  insert("4", "D", 999, At("2025-03-11T10:00:00Z"), "USD", "", "donatex");  // no rouble value
  // The "all" range yields 31 day buckets ending on the current local day. The 12th sums 100 + 300
  // = 400 over two donations.
  auto all = svc_->Overview("all").value();
  ASSERT_EQ(all.Days.size(), 31u);
  EXPECT_EQ(all.Days.back().Day, "2025-03-12");
  EXPECT_EQ(all.Days.back().Total, 400);
  EXPECT_EQ(all.Days.back().Count, 2);
  EXPECT_EQ(all.Days[all.Days.size() - 3].Day, "2025-03-10");
  EXPECT_EQ(all.Days[all.Days.size() - 3].Total, 50);
  EXPECT_EQ(all.Days[all.Days.size() - 2].Count, 1);  // the dollar donation counts, at 0 ₽
  EXPECT_EQ(all.Stored, 4);
  // The first three providers follow their rouble totals of 300, 100 and 50 rather than insertion
  // or name order.
  ASSERT_EQ(all.Providers.size(), 4u);
  EXPECT_EQ(all.Providers[0].Label, "DonationAlerts");
  EXPECT_EQ(all.Providers[1].Label, "DonatePay");
  EXPECT_EQ(all.Providers[2].Label, "Вручную");
  // The "day" range covers only the current local day.
  auto day = svc_->Overview("day").value();
  ASSERT_EQ(day.Days.size(), 1u);
  EXPECT_EQ(day.Days[0].Day, "2025-03-12");
}

// With DayStartHour 0, days begin at local midnight. The stream opened 100 days ago, but the
// overview is capped at 62 buckets, running from January 10 to March 12 inclusive (22 + 28 + 12
// days).
TEST_F(ReadBackTest, OverviewOfALongRangeKeepsTheLast62Days) {
  Config c = DefaultConfig();
  c.DayStartHour = 0;
  ASSERT_TRUE(writeJSONFile(path_, ToJSON(c)));
  now_ = At("2025-03-12T09:00:00Z");  // midday, local time
  ASSERT_TRUE(db_->StartStream(now_ - std::chrono::hours(24 * 100), "manual", ""));
  auto o = svc_->Overview("stream").value();
  EXPECT_EQ(o.Days.size(), 62u);
  EXPECT_EQ(o.Days.front().Day, "2025-01-10");
  EXPECT_EQ(o.Days.back().Day, "2025-03-12");
}

TEST_F(ReadBackTest, CSV) {
  // An empty export is just the UTF-8 byte order mark followed by the semicolon-separated header
  // row.
  auto empty = svc_->CSV("stream").value();
  EXPECT_EQ(empty, "\xEF\xBB\xBF" "Дата;Сервис;Ник;Сумма;Валюта;Сумма в рублях;Сообщение;Исключён;Источник\n");
  // Exercises CSV quoting. A field containing ';' or '"' is wrapped in quotes with its inner
  // quotes doubled, and a leading space or a line break also forces quotes. Amounts use a decimal
  // comma (150.5 becomes 150,50) and times are local (09:05:07Z becomes 12:05:07).
  insert("1", "Sam", 150.5, At("2025-03-12T09:05:07Z"), "USD", "hi; there \"you\"", "donationalerts", 0);
  insert("2", " Ann", 100, At("2025-03-12T10:00:00Z"), "RUB", "line\nbreak", "manual");
  // The excluded row shows "да" in the excluded column. Rows inserted without a source report live
  // in the last column.
  ASSERT_TRUE(db_->SetDonationExcluded("2", true));
  auto csv = svc_->CSV("all").value();
  // The service column shows the DonationAlerts label but the raw id for manual rows.
  EXPECT_EQ(csv,
            "\xEF\xBB\xBF"
            "Дата;Сервис;Ник;Сумма;Валюта;Сумма в рублях;Сообщение;Исключён;Источник\n"
            "2025-03-12 12:05:07;DonationAlerts;Sam;150,50;USD;0;\"hi; there \"\"you\"\"\";;live\n"
            "2025-03-12 13:00:00;manual;\" Ann\";100;RUB;100;\"line\nbreak\";да;live\n");
  // An empty range name produces the same export as "all".
  EXPECT_EQ(svc_->CSV("")->size(), csv.size());
}

// ---- manual donations ----

TEST_F(ReadBackTest, ManualDonations) {
  // The rates client points at an unreachable local port, so only the static table set next
  // supplies conversions.
  auto rates = std::make_shared<Rates>("http://127.0.0.1:1/", nullptr, [this] { return now_; });
  rates->SetStatic({{"USD", 90.123}});
  svc_->SetRates(rates);
  // Zero, negative, NaN, infinity and 1e300 are all rejected with the same message, and nothing is
  // stored.
  for (double bad : {0.0, -5.0, std::nan(""), std::numeric_limits<double>::infinity(), 1e300}) {
    auto r = svc_->SaveManual({.User = "X", .Amount = bad});
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Message(), "сумма должна быть больше нуля");
  }
  EXPECT_EQ(db_->DonationCount().value(), 0);

  // A whitespace-only user becomes the anonymous name and the message is trimmed. The lowercase
  // currency still finds the USD rate, giving 10.5 × 90.123 = 946.2915, stored rounded to two
  // decimals.
  auto row = svc_->SaveManual({.User = "  ", .Amount = 10.5, .Currency = "usd", .Message = " hi "}).value();
  EXPECT_TRUE(row.ID.starts_with("manual:"));
  auto stored = db_->Donation(row.ID).value();
  EXPECT_EQ(stored.User, "Аноним");
  EXPECT_EQ(stored.Message, "hi");
  EXPECT_EQ(stored.Source, "manual");
  EXPECT_EQ(stored.Provider, "manual");
  EXPECT_EQ(stored.AmountMain, 946.29);  // 946.2915
  EXPECT_EQ(stored.CreatedAt, now_);
  // One successful save emits exactly one donate:stats event.
  EXPECT_EQ(names("donate:stats").size(), 1u);

  // Same amount and currency: the stored rouble value stays although the
  // rate has moved.
  rates->SetStatic({{"USD", 100}});
  // Saving with an existing ID edits that row in place: RecordOnly is stored and the source stays
  // manual.
  auto edited = svc_->SaveManual({.ID = row.ID, .User = "Kim", .Amount = 10.5, .Currency = "USD", .RecordOnly = true});
  ASSERT_TRUE(edited) << edited.error().Message();
  stored = db_->Donation(row.ID).value();
  EXPECT_EQ(stored.User, "Kim");
  EXPECT_EQ(stored.AmountMain, 946.29);
  EXPECT_TRUE(stored.RecordOnly);
  EXPECT_EQ(stored.Source, "manual");
  // Changing the amount recomputes the rouble value at the current rate: 11 × 100 = 1100.
  ASSERT_TRUE(svc_->SaveManual({.ID = row.ID, .User = "Kim", .Amount = 11, .Currency = "USD"}));
  EXPECT_EQ(db_->Donation(row.ID)->AmountMain, 1100);
  // An unknown ID fails with a message that starts with the not-found prefix.
  EXPECT_TRUE(svc_->SaveManual({.ID = "nope", .User = "K", .Amount = 1})
                  .error()
                  .Message()
                  .starts_with("донат не найден: "));

  insert("donatepay:1", "Live", 100, now_);
  // Rows received from a provider cannot be deleted through DeleteManual; they can only be
  // excluded.
  EXPECT_EQ(svc_->DeleteManual("donatepay:1").error().Message(),
            "удалить можно только донат, добавленный вручную; полученный донат можно исключить");
  // Drains earlier events so the count below covers only the exclusion and the deletion.
  names("donate:stats");
  ASSERT_TRUE(svc_->SetExcluded("donatepay:1", true));
  EXPECT_TRUE(db_->Donation("donatepay:1")->Excluded);
  ASSERT_TRUE(svc_->DeleteManual(row.ID));
  EXPECT_FALSE(db_->Donation(row.ID));
  EXPECT_EQ(names("donate:stats").size(), 2u);
}

// A time with a +03:00 offset is converted to UTC (10:00+03:00 becomes 07:00Z). A string amount or
// an unparsable time is rejected, and the year-one timestamp maps to the zero Time.
TEST_F(ReadBackTest, ManualFormFromJSON) {
  auto m = ManualFromJSON(json::parse(R"({"id":"", "user":"A", "amount":5, "currency":"RUB", "message":"",
                                         "at":"2025-03-12T10:00:00+03:00", "recordOnly":true, "excluded":false})"));
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->At, At("2025-03-12T07:00:00Z"));
  EXPECT_TRUE(m->RecordOnly);
  EXPECT_FALSE(ManualFromJSON(json::parse(R"({"amount":"5"})")));
  EXPECT_FALSE(ManualFromJSON(json::parse(R"({"at":"yesterday"})")));
  EXPECT_TRUE(ManualFromJSON(json::parse(R"({"at":"0001-01-01T00:00:00Z","amount":1})"))->At == Time{});
}

// ---- history import ----

class FakeHistory : public HistoryImporter {
 public:
  // Simulates provider history. "donatex" fails outright and "slow" blocks on the context until it
  // is cancelled or its deadline passes. Any other provider delivers two donations, then repeats
  // the first in a second page.
  Status FetchHistory(const Context& ctx, const std::string& provider, Time,
                      const std::function<void(const std::vector<donations::Donation>&)>& page) override {
    if (provider == "donatex") return Fail("DonateX: 401");
    if (provider == "slow") {
      ctx.SleepFor(std::chrono::seconds(30));
      return ctx.Err();
    }
    // The EUR donation has no rate during the first import, so it is stored with 0 roubles.
    std::vector<donations::Donation> p1{{.ID = provider + ":1", .Provider = provider, .User = "A", .Amount = 100,
                                         .Currency = "RUB", .CreatedAt = ParseRFC3339("2025-03-01T10:00:00Z").value()},
                                        {.ID = provider + ":2", .Provider = provider, .User = "B", .Amount = 7,
                                         .Currency = "EUR", .CreatedAt = ParseRFC3339("2025-03-01T11:00:00Z").value()}};
    page(p1);
    page({p1[0]});  // a repeat is loaded but not added
    return {};
  }
};

TEST_F(ReadBackTest, ImportHistory) {
  auto fake = std::make_shared<FakeHistory>();
  // With no providers given, the import fails before starting.
  EXPECT_EQ(svc_->ImportHistory(fake, {}, Time{}).error().Message(), "сначала подключите сервис донатов в настройках");
  auto rates = std::make_shared<Rates>("http://127.0.0.1:1/", nullptr, [this] { return now_; });
  svc_->SetRates(rates);
  // Providers are processed in the given order; the failing DonateX reports its error without
  // stopping the run. WaitImport blocks until the background import ends.
  ASSERT_TRUE(svc_->ImportHistory(fake, {"donationalerts", "donatex"}, Time{}));
  svc_->WaitImport();
  EXPECT_FALSE(svc_->Importing());
  auto ev = names("donstats:import");
  // There are five events. DonationAlerts sends two page events (loaded 2, then 3, with added
  // staying 2 because the repeat was already stored) and its done event. DonateX sends a done
  // event carrying its error, and a final finished event has empty fields.
  ASSERT_EQ(ev.size(), 5u);
  EXPECT_EQ(ev[0], R"({"added":2,"done":false,"finished":false,"label":"DonationAlerts","loaded":2,"provider":"donationalerts"})");
  EXPECT_EQ(ev[1], R"({"added":2,"done":false,"finished":false,"label":"DonationAlerts","loaded":3,"provider":"donationalerts"})");
  EXPECT_EQ(ev[2], R"({"added":2,"done":true,"finished":false,"label":"DonationAlerts","loaded":3,"provider":"donationalerts"})");
  EXPECT_EQ(ev[3], R"({"added":0,"done":true,"error":"DonateX: 401","finished":false,"label":"DonateX","loaded":0,"provider":"donatex"})");
  EXPECT_EQ(ev[4], R"({"added":0,"done":false,"finished":true,"label":"","loaded":0,"provider":""})");
  auto row = db_->Donation("donationalerts:1").value();
  // Imported rows are marked with the history source and as missed.
  EXPECT_EQ(row.Source, "history");
  EXPECT_TRUE(row.Missed);
  // Rates became available: the next import fills the missing rouble value.
  rates->SetStatic({{"EUR", 100}});
  EXPECT_EQ(db_->Donation("donationalerts:2")->AmountMain, 0);
  // Re-importing an already stored row fills its missing rouble value: 7 × 100 = 700.
  ASSERT_TRUE(svc_->ImportHistory(fake, {"donationalerts"}, Time{}));
  svc_->WaitImport();
  EXPECT_EQ(db_->Donation("donationalerts:2")->AmountMain, 700);
}

TEST_F(ReadBackTest, OneImportAtATimeAndTheDeadline) {
  auto fake = std::make_shared<FakeHistory>();
  // The 300 ms deadline cuts the slow provider's 30-second sleep short.
  svc_->SetImportDeadline(300ms);
  ASSERT_TRUE(svc_->ImportHistory(fake, {"slow", "donationalerts"}, Time{}));
  EXPECT_TRUE(svc_->Importing());
  // While the first import runs, a second one is refused. An empty provider list still gets the
  // connect message even then, so that check comes before the busy check.
  EXPECT_EQ(svc_->ImportHistory(fake, {"donationalerts"}, Time{}).error().Message(), "история уже загружается");
  EXPECT_EQ(svc_->ImportHistory(fake, {}, Time{}).error().Message(), "сначала подключите сервис донатов в настройках");
  svc_->WaitImport();
  auto ev = names("donstats:import");
  ASSERT_GE(ev.size(), 2u);
  // The first event is the slow provider's deadline error. The import still continues and ends
  // with a finished event.
  EXPECT_NE(ev[0].find("\"error\":\"context deadline exceeded\""), std::string::npos) << ev[0];
  EXPECT_NE(ev.back().find("\"finished\":true"), std::string::npos);
}

}  // namespace
}  // namespace qelm::donstats
