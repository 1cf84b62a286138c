// The donation statistics inside the application: recording from the
// intake, and the statistics operations through the operation table.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/app.h"
#include "app/ops.h"
#include "app/ui_test_support.h"
#include "config/paths.h"
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <future>

#include "desktop/file_dialog.h"
#include "donations/peer_control_test.h"
#include "donations/service.h"
#include "donstats/service.h"
#include "platform/platform.h"
#include "testing/support.h"

namespace qelm::app {
namespace {

using namespace std::chrono_literals;

// Fixture: each test gets its own config home with an app.json naming a free HTTP port, and an App
// started with a recorder for UI events and a scripted file dialog.
class AppDonstatsTest : public ::testing::Test {
 protected:
  // The config home is set before PathsUnder and app.json is written before the App is built and
  // started, so the app starts against this test's folder.
  void SetUp() override {
    home_.SetConfigHome();
    paths_ = config::PathsUnder(home_ / "Korvalis");
    ASSERT_TRUE(platform::MkdirAll(paths_.ConfigDir));
    ASSERT_TRUE(platform::WriteFile(paths_.AppJSON, json{{"httpPort", qelm::testing::FreePort()}}.dump()));
    app_ = std::make_unique<App>(Options{});
    app_->startup({.events = ui_, .logError = {}, .ctx = {}, .openFile = dialog_.Fn()});
    // Every test calls operations through the table, so the fixture stops here if the app is not
    // ready.
    ASSERT_TRUE(app_->requireReady());
    // Foreign sums stay without a rouble value: no rates feed is asked.
    app_->service<donstats::Service>()->SetRates(nullptr);
  }
  // app_ is still null if an ASSERT in SetUp stopped before it was built; the guard skips shutdown
  // then.
  void TearDown() override {
    if (app_) app_->shutdown();
  }
  // Invokes a named operation with a JSON array of positional arguments; the empty default fits
  // operations that take none.
  Result<ordered_json> Call(std::string_view op, json args = json::array()) {
    return Ops::Table().Invoke(*app_, op, args);
  }
  // Returns the error text, or the marker "<no error>" when the call succeeded, so an unexpected
  // success shows up as a mismatched string in EXPECT_EQ.
  std::string ErrorOf(std::string_view op, json args = json::array()) {
    auto r = Call(op, std::move(args));
    return r ? "<no error>" : r.error().Message();
  }
  // Counts the "donate:stats" events the recorder has seen so far.
  int statsEvents() { return static_cast<int>(ui_->Of("donate:stats").size()); }

  qelm::testing::TempDir home_;
  config::Paths paths_;
  std::shared_ptr<test::UIRecorder> ui_ = std::make_shared<test::UIRecorder>();
  desktop::ScriptedFileDialog dialog_;
  std::unique_ptr<App> app_;
};

// A test donation sent through the intake is not stored, while an emitted one is; the query over
// "all" therefore totals 1, and that row has source "live".
TEST_F(AppDonstatsTest, IntakeDonationsAreRecordedButTestsAreNot) {
  auto intake = app_->donationIntake();
  ASSERT_TRUE(intake);
  intake->SendTest("Тест", 500, "");
  donations::Donation d;
  d.ID = "donatepay:42";
  d.Provider = "donatepay";
  d.User = "Fox";
  d.Amount = 300;
  d.Currency = "RUB";
  intake->Emit(d);
  auto page = Call("QueryStoredDonations", json::array({json{{"period", "all"}}})).value();
  ASSERT_EQ(page["total"], 1);
  EXPECT_EQ(page["items"][0]["id"], "donatepay:42");
  EXPECT_EQ(page["items"][0]["source"], "live");
}

TEST_F(AppDonstatsTest, ManualDonationsAndPages) {
  // Saves 80 donations, number i made i minutes ago, so i = 0 is the newest; its user is blank and
  // its amount is 100 + i.
  for (int i = 0; i < 80; ++i) {
    auto r = Call("SaveManualDonation",
                  json::array({json{{"user", i == 0 ? "  " : "Donor " + std::to_string(i)}, {"amount", 100 + i},
                                    {"currency", "RUB"}, {"at", FormatJSONTime(Clock::now() - std::chrono::minutes(i))}}}));
    ASSERT_TRUE(r) << r.error().Message();
  }
  // Each successful save raises exactly one "donate:stats" event.
  EXPECT_EQ(statsEvents(), 80);
  auto all = [&](json q) { return Call("QueryStoredDonations", json::array({q})).value(); };
  // Both limit 0 and limit 600 give 50 items: the first falls back to a page of 50 and the second
  // is held to 50.
  EXPECT_EQ(all({{"limit", 0}})["items"].size(), 50u);
  EXPECT_EQ(all({{"limit", 600}})["items"].size(), 50u);
  // Newest first, offset 50 skips i = 0..49, so the page holds i = 50..74 and starts with "Donor
  // 50"; total still counts all 80 rows.
  auto third = all({{"limit", 25}, {"offset", 50}});
  EXPECT_EQ(third["total"], 80);
  ASSERT_EQ(third["items"].size(), 25u);
  EXPECT_EQ(third["items"][0]["user"], "Donor 50");  // newest first
  // The search text is trimmed before matching, and the count includes i = 0 only if its blank
  // name matched, which it does not here.
  EXPECT_EQ(all({{"search", "  Donor 7 "}})["total"], 11);  // 7 and 70-79
  EXPECT_EQ(all({{"period", "stream"}})["total"], 0);  // no stream yet

  // The newest row is i = 0, whose blank name is stored or shown as "Аноним".
  auto newest = all({{"limit", 1}})["items"][0];
  EXPECT_EQ(newest["user"], "Аноним");  // a blank name
  std::string id = newest["id"];
  // Deleting that manual row leaves 79, even with an empty query object.
  ASSERT_TRUE(Call("DeleteManualDonation", json::array({id})));
  EXPECT_EQ(all(json::object())["total"], 79);

  auto intake = app_->donationIntake();
  donations::Donation d;
  d.ID = "donatex:1";
  d.Provider = "donatex";
  d.User = "Live";
  d.Amount = 10;
  d.Currency = "RUB";
  intake->Emit(d);
  // A donation that came through the intake cannot be deleted; the error points to exclusion
  // instead, which the next call shows is allowed.
  EXPECT_EQ(ErrorOf("DeleteManualDonation", json::array({"donatex:1"})),
            "удалить можно только донат, добавленный вручную; полученный донат можно исключить");
  EXPECT_TRUE(Call("SetDonationExcluded", json::array({"donatex:1", true})));
  // Zero and a huge 1e300 amount are both refused with the same message.
  EXPECT_EQ(ErrorOf("SaveManualDonation", json::array({json{{"user", "x"}, {"amount", 0}}})),
            "сумма должна быть больше нуля");
  EXPECT_EQ(ErrorOf("SaveManualDonation", json::array({json{{"user", "x"}, {"amount", 1e300}}})),
            "сумма должна быть больше нуля");
}

TEST_F(AppDonstatsTest, SettingsStreamsAndSummary) {
  // The default config carries two widgets.
  auto cfg = Call("GetDonateStatsConfig").value();
  EXPECT_EQ(cfg["widgets"].size(), 2u);
  cfg["dayStartHour"] = 4;
  cfg["hidden"] = json::array({"someone"});
  // Saving keeps dayStartHour but drops the hidden list; that list changes only through
  // SetDonorHidden, as checked further down.
  ASSERT_TRUE(Call("SaveDonateStatsConfig", json::array({cfg})));
  auto back = Call("GetDonateStatsConfig").value();
  EXPECT_EQ(back["dayStartHour"], 4);
  EXPECT_TRUE(back["hidden"].empty());  // donor rules change only through their own operations
  // A widget with an id the service rejects fails the whole save.
  cfg["widgets"][0]["id"] = "Bad";
  EXPECT_EQ(ErrorOf("SaveDonateStatsConfig", json::array({cfg})), "неверный id виджета \"Bad\"");

  // With no stream yet, the summary for index 0 and ending a stream both fail.
  EXPECT_EQ(ErrorOf("GetStreamSummary", json::array({0})), "стримов ещё не было");
  EXPECT_EQ(ErrorOf("EndStreamManually"), "сейчас стрим не идёт");
  // A manually started stream is marked with source "manual"; a second start while it runs is
  // refused.
  auto row = Call("StartStreamManually").value();
  EXPECT_EQ(row["source"], "manual");
  EXPECT_EQ(ErrorOf("StartStreamManually"), "стрим уже идёт");
  // Both donations are saved while the stream runs, so the summary lists both donors and its text
  // thanks them.
  ASSERT_TRUE(Call("SaveManualDonation", json::array({json{{"user", "Fox"}, {"amount", 1000}}})));
  ASSERT_TRUE(Call("SaveManualDonation", json::array({json{{"user", "Owl"}, {"amount", 500}}})));
  auto s = Call("GetStreamSummary", json::array({0})).value();
  EXPECT_EQ(s["donors"], json::array({"Fox", "Owl"}));
  EXPECT_EQ(s["text"], "Спасибо за поддержку на стриме: Fox, Owl! \u2764\uFE0F");
  // Ending the stream leaves one entry in ListStreams.
  ASSERT_TRUE(Call("EndStreamManually"));
  EXPECT_EQ(Call("ListStreams", json::array({0})).value().size(), 1u);
  // The "all" overview returns 31 day entries and counts the 2 stored donations.
  auto o = Call("GetDonateStatsOverview", json::array({"all"})).value();
  EXPECT_EQ(o["days"].size(), 31u);
  EXPECT_EQ(o["stored"], 2);

  // After Owl is merged into Fox, hiding Fox stores the name lower-cased as "fox".
  ASSERT_TRUE(Call("MergeDonors", json::array({json::array({"Owl"}), "Fox"})));
  ASSERT_TRUE(Call("SetDonorHidden", json::array({"Fox", true})));
  EXPECT_EQ(Call("GetDonateStatsConfig").value()["hidden"], json::array({"fox"}));
  ASSERT_TRUE(Call("UnmergeDonor", json::array({"Owl"})));
  // A widget preview is built from an unsaved widget description; a "total" widget gives a first
  // slide of type "total".
  auto preview = Call("GetDonateWidgetData", json::array({json{{"id", "p"}, {"type", "total"}, {"period", "all"}}})).value();
  EXPECT_EQ(preview["slides"][0]["type"], "total");
}


TEST_F(AppDonstatsTest, ExportsTheCSVWhereTheStreamerChooses) {
  // Before any stream the table of "stream" is the header alone.
  std::string dir = home_.Path() + "/export";
  ASSERT_TRUE(platform::MkdirAll(dir));
  // The dialog answer is queued before the call; with no stream yet, the "stream" export holds
  // only the header line and the call returns the written path.
  dialog_.Answer(dir + "/empty.csv");
  auto empty = Call("ExportDonationsCSV", json::array({"stream"}));
  ASSERT_TRUE(empty) << empty.error().Message();
  EXPECT_EQ(*empty, dir + "/empty.csv");
  EXPECT_EQ(platform::ReadFile(dir + "/empty.csv").value(),
            "\xEF\xBB\xBF" "Дата;Сервис;Ник;Сумма;Валюта;Сумма в рублях;Сообщение;Исключён;Источник\n");

  // A USD donation whose message contains the ";" separator, to check quoting and the rouble
  // column.
  ASSERT_TRUE(Call("SaveManualDonation",
                   json::array({json{{"user", "Sam"}, {"amount", 150.5}, {"currency", "USD"}, {"message", "hi; there"}}})));
  // chosen is what the dialog returns and written is the file expected on disk: a name without an
  // extension gets ".csv", and an upper-case ".CSV" is kept as is.
  struct Case {
    std::string chosen, written;
  };
  for (const Case& c : {Case{dir + "/all.csv", dir + "/all.csv"}, Case{dir + "/plain", dir + "/plain.csv"},
                        Case{dir + "/LOUD.CSV", dir + "/LOUD.CSV"}}) {
    dialog_.Answer(c.chosen);
    auto path = Call("ExportDonationsCSV", json::array({"all"}));
    ASSERT_TRUE(path) << path.error().Message();
    EXPECT_EQ(*path, c.written);
    auto text = platform::ReadFile(c.written);
    ASSERT_TRUE(text) << c.written;
    EXPECT_TRUE(text->starts_with("\xEF\xBB\xBF" "Дата;Сервис;Ник;Сумма;Валюта;Сумма в рублях;Сообщение;Исключён;Источник\n"));
    // Lines end in "\n" alone, with no carriage return.
    EXPECT_EQ(text->find('\r'), std::string::npos);
    // The row after the date: service "manual", the amount with a comma and two decimals, a rouble
    // value of 0 because SetUp removed the rates feed, the message quoted since it holds ";", an
    // empty excluded column, and source "manual".
    EXPECT_NE(text->find(";manual;Sam;150,50;USD;0;\"hi; there\";;manual\n"), std::string::npos) << *text;
    struct stat st {};
    ASSERT_EQ(::stat(c.written.c_str(), &st), 0);
    // Each exported file is readable by all and writable by its owner only.
    EXPECT_EQ(st.st_mode & 0777, 0644);
  }
  // The upper-case name did not get a second extension.
  EXPECT_NE(::access((dir + "/LOUD.CSV.csv").c_str(), F_OK), 0);

  // The dialog as it was asked: title, today's name, the one filter.
  auto asked = dialog_.Asked();
  // Four dialogs so far: the empty export and the three cases.
  ASSERT_EQ(asked.size(), 4u);
  EXPECT_EQ(asked[0].mode, desktop::FileDialogMode::Save);
  EXPECT_EQ(asked[0].title, "Сохранить донаты");
  EXPECT_EQ(asked[0].defaultName, "donations-" + donstats::LocalDate(Clock::now()) + ".csv");
  ASSERT_EQ(asked[0].filters.size(), 1u);
  EXPECT_EQ(asked[0].filters[0].displayName, "Таблица CSV");
  EXPECT_EQ(asked[0].filters[0].pattern, "*.csv");

  // A cancel writes nothing; a failing dialog says why.
  dialog_.Answer(std::string("  "));
  // A blank answer counts as a cancel: the call succeeds with an empty path and nothing is
  // written.
  EXPECT_EQ(Call("ExportDonationsCSV", json::array({"all"})).value(), "");
  dialog_.Answer(Fail("the page did not answer"));
  // The dialog's own error text is passed through unchanged.
  EXPECT_EQ(ErrorOf("ExportDonationsCSV", json::array({"all"})), "the page did not answer");
  // A folder that cannot be written to is an error, not a path.
  dialog_.Answer(home_.Path() + "/no/such/folder/x.csv");
  EXPECT_THAT(ErrorOf("ExportDonationsCSV", json::array({"all"})), ::testing::HasSubstr("не удалось записать"));
}

// A disk that fills while the table is written (here a file size limit):
// the earlier file of that name stays whole and nothing else is left.
TEST_F(AppDonstatsTest, AFailedExportLeavesTheEarlierFileWhole) {
  std::string dir = home_.Path() + "/export";
  ASSERT_TRUE(platform::MkdirAll(dir));
  // An existing file under the chosen name, which a failed export must leave untouched.
  const std::string earlier = "last month's table, kept by the streamer\n";
  ASSERT_TRUE(platform::WriteFile(dir + "/table.csv", earlier));
  ASSERT_TRUE(Call("SaveManualDonation", json::array({json{{"user", "Sam"}, {"amount", 150}, {"currency", "RUB"}}})));

  // The old limit is kept so it can be restored right after the export.
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  rlimit small = old;
  small.rlim_cur = 64;  // the table is larger; the writes past it fail with EFBIG
  // SIGXFSZ is ignored so that crossing the limit makes the write fail instead of ending the test
  // process.
  auto oldSignal = ::signal(SIGXFSZ, SIG_IGN);
  dialog_.Answer(dir + "/table.csv");
  // The limit is lowered only after the setup writes, and it is put back before any ASSERT can
  // leave the test early with it still in force.
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto r = Call("ExportDonationsCSV", json::array({"all"}));
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, oldSignal);

  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), ::testing::HasSubstr("не удалось записать " + dir + "/table.csv"));
  // The earlier content survives the failed write byte for byte.
  EXPECT_EQ(platform::ReadFile(dir + "/table.csv").value_or(""), earlier);
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(dir)) left.push_back(e.path().filename().string());
  // Only table.csv is in the folder, so no partial or temporary file was left behind.
  EXPECT_THAT(left, ::testing::ElementsAre("table.csv"));
}

TEST_F(AppDonstatsTest, HistoryStatusWithoutServices) {
  // With no donation service configured, the status lists nothing and no import is running.
  auto st = Call("GetDonationHistoryStatus").value();
  EXPECT_EQ(st, ordered_json::parse(R"({"providers": [], "labels": [], "importing": false})"));
  EXPECT_EQ(ErrorOf("ImportDonationHistory", json::array({90})), "сначала подключите сервис донатов в настройках");
}

// A connector that only waits: the import's peers see no live connection.
class IdleConnector : public donations::Connector {
 public:
  // token_ feeds key(), so each token gives a connector with its own key.
  explicit IdleConnector(std::string token) : token_(std::move(token)) {}
  std::string key() const override { return "idle:" + token_; }
  // run only waits on the context for up to an hour and never delivers a donation.
  void run(const Context& ctx, const donations::RunEnv&) override { ctx.SleepFor(std::chrono::hours(1)); }

 private:
  std::string token_;
};

// Keeps the first 19 characters of the database time with the eleventh one replaced by a space;
// that is the created_at form both peers are fed.
std::string daTime(Time t) {
  auto s = FormatDBTime(t);
  s[10] = ' ';
  return s.substr(0, 19);
}

// The history import through the operations, against the DonationAlerts and
// DonatePay peers; DonateX answers nowhere.
TEST(AppDonationHistoryImport, PagesProvidersAndTheClosingEvent) {
  // Both peers are started with the same tokens the config below gives the two services.
  donations::testpeer::Peer da, dp;
  ASSERT_TRUE(da.Start("donationalerts.js", {"--token", "da-hist"}));
  ASSERT_TRUE(dp.Start("donatepay.js", {"--token", "dp-hist"}));
  Time now = Clock::now();
  auto d = [&](int id, Time at) {
    return json{{"id", id}, {"username", "Fox" + std::to_string(id)}, {"amount", 100}, {"currency", "RUB"},
                {"message_type", "text"}, {"message", ""}, {"created_at", daTime(at)}};
  };
  // Two pages within 90 days, then one older that ends the download.
  da.control("config", {{"historyPages", {{d(5, now - 1h), d(4, now - 24h)}, {d(3, now - 48h), d(2, now - 2400h)}}}});
  std::vector<json> txs;
  // Three DonatePay transactions with ids 12, 11 and 10, made 12, 11 and 10 hours ago, all inside
  // 90 days.
  for (int id = 12; id > 9; --id)
    txs.push_back({{"id", id}, {"sum", 50}, {"type", "donation"}, {"status", "success"}, {"created_at", daTime(now - std::chrono::hours(id))},
                   {"vars", {{"name", "Owl"}, {"comment", ""}}}});
  dp.control("config", {{"transactions", txs}});

  qelm::testing::TempDir home;
  home.SetConfigHome();
  auto paths = config::PathsUnder(home / "Korvalis");
  ASSERT_TRUE(platform::MkdirAll(paths.ConfigDir));
  // DonateX is enabled, but its endpoint below is port 1 on localhost, so its import ends with an
  // error.
  json donationsCfg = {{"donationAlerts", {{"enabled", true}, {"accessToken", "da-hist"}}},
                       {"donatePay", {{"enabled", true}, {"token", "dp-hist"}}},
                       {"donateX", {{"enabled", true}, {"token", "dx-hist"}}}};
  ASSERT_TRUE(platform::WriteFile(paths.AppJSON, json{{"httpPort", qelm::testing::FreePort()}, {"donations", donationsCfg}}.dump()));
  // The download's waits are cut short, but the first one holds until the
  // test has tried a second import.
  std::promise<void> release;
  // A shared_future can be copied into the sleep function and waited on repeatedly from the
  // import.
  std::shared_future<void> released = release.get_future().share();
  Options opts;
  opts.setupDonations = [&](donations::Service& s) {
    s.SetEndpoints({.DonationAlertsAPI = da.base(), .DonatePayAPI = dp.base(), .DonateXAPI = "http://127.0.0.1:1/api"});
    // Every provider's live connector is replaced by an idle one, so only the history import talks
    // to the peers.
    for (auto p : donations::kProviders)
      s.SetConnector(p, [](const std::string& t) { return std::make_shared<IdleConnector>(t); });
    donations::Timings t;
    // The import's waits poll every 5 ms until the test releases them, and return false as soon as
    // the context is done.
    t.sleep = [released](const Context& ctx, std::chrono::steady_clock::duration) {
      while (released.wait_for(5ms) != std::future_status::ready)
        if (ctx.Done()) return false;
      return true;
    };
    s.SetTimings(t);
  };
  auto ui = std::make_shared<test::UIRecorder>();
  App app(std::move(opts));
  app.startup({.events = ui, .logError = {}, .ctx = {}});
  ASSERT_TRUE(app.requireReady());
  auto svc = app.service<donstats::Service>();
  svc->SetRates(nullptr);
  auto call = [&](std::string_view op, json args = json::array()) { return Ops::Table().Invoke(app, op, args); };

  auto status = call("GetDonationHistoryStatus").value();
  EXPECT_EQ(status["providers"], ordered_json::parse(R"(["donationalerts", "donatepay", "donatex"])"));
  EXPECT_EQ(status["labels"], ordered_json::parse(R"(["DonationAlerts", "DonatePay", "DonateX"])"));

  ASSERT_TRUE(call("ImportDonationHistory", json::array({90})));
  EXPECT_TRUE(call("GetDonationHistoryStatus").value()["importing"]);
  // The first import is still held in its first wait, so a second one is refused.
  auto again = call("ImportDonationHistory", json::array({90}));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "история уже загружается");
  release.set_value();
  // Releasing the waits lets the import run to the end, and WaitImport blocks until it has.
  svc->WaitImport();
  EXPECT_FALSE(call("GetDonationHistoryStatus").value()["importing"]);

  std::vector<json> events;
  for (const auto& e : ui->Of("donstats:import")) events.push_back(e);
  ASSERT_FALSE(events.empty());
  // Per page, then one "done" per provider in order, then the closing event.
  std::vector<std::string> done;
  for (const auto& e : events)
    if (e.value("done", false)) done.push_back(e["provider"]);
  EXPECT_EQ(done, (std::vector<std::string>{"donationalerts", "donatepay", "donatex"}));
  const json& last = events.back();
  // The closing event carries empty names, zero counts and finished set to true.
  EXPECT_EQ(last, json::parse(R"({"provider": "", "label": "", "loaded": 0, "added": 0, "done": false, "finished": true})"));
  auto doneOf = [&](std::string_view p) {
    for (const auto& e : events)
      if (e["provider"] == p && e.value("done", false)) return e;
    return json();
  };
  EXPECT_EQ(doneOf("donationalerts")["loaded"], 3);
  EXPECT_EQ(doneOf("donationalerts")["added"], 3);
  EXPECT_FALSE(doneOf("donationalerts").contains("error"));
  EXPECT_EQ(doneOf("donatepay")["added"], 3);
  // The DonateX done event reports a non-empty error.
  EXPECT_FALSE(doneOf("donatex")["error"].get<std::string>().empty());
  int pages = 0;
  for (const auto& e : events)
    if (e["provider"] == "donationalerts" && !e.value("done", false)) ++pages;
  // Two page events from DonationAlerts, one for each of the two pages.
  EXPECT_EQ(pages, 2);

  auto page = call("QueryStoredDonations", json::array({json{{"period", "all"}, {"limit", 100}}})).value();
  // 3 from DonationAlerts and 3 from DonatePay; each imported row is marked as history and missed.
  EXPECT_EQ(page["total"], 6);
  for (const auto& row : page["items"]) {
    EXPECT_EQ(row["source"], "history") << row.dump();
    EXPECT_EQ(row["missed"], true) << row.dump();
  }
  EXPECT_GE(ui->Of("donate:stats").size(), 1u);

  // A second import stores nothing twice.
  ASSERT_TRUE(call("ImportDonationHistory", json::array({0})));
  svc->WaitImport();
  EXPECT_EQ(call("QueryStoredDonations", json::array({json{{"limit", 100}}})).value()["total"], 7);  // the old one too
  app.shutdown();
}

}  // namespace
}  // namespace qelm::app
