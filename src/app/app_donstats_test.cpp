// The donation statistics inside the application: recording from the
// intake, and the statistics operations through the operation table.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/app.h"
#include "app/ops.h"
#include "app/ui_test_support.h"
#include "config/paths.h"
#include "donations/service.h"
#include "donstats/service.h"
#include "platform/platform.h"
#include "testing/support.h"

namespace qelm::app {
namespace {

using namespace std::chrono_literals;

class AppDonstatsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_.SetConfigHome();
    paths_ = config::PathsUnder(home_ / "Korvalis");
    ASSERT_TRUE(platform::MkdirAll(paths_.ConfigDir));
    ASSERT_TRUE(platform::WriteFile(paths_.AppJSON, json{{"httpPort", qelm::testing::FreePort()}}.dump()));
    app_ = std::make_unique<App>(Options{});
    app_->startup({.events = ui_, .logError = {}, .ctx = {}});
    ASSERT_TRUE(app_->requireReady());
  }
  void TearDown() override {
    if (app_) app_->shutdown();
  }
  Result<ordered_json> Call(std::string_view op, json args = json::array()) {
    return Ops::Table().Invoke(*app_, op, args);
  }
  std::string ErrorOf(std::string_view op, json args = json::array()) {
    auto r = Call(op, std::move(args));
    return r ? "<no error>" : r.error().Message();
  }
  int statsEvents() { return static_cast<int>(ui_->Of("donate:stats").size()); }

  qelm::testing::TempDir home_;
  config::Paths paths_;
  std::shared_ptr<test::UIRecorder> ui_ = std::make_shared<test::UIRecorder>();
  std::unique_ptr<App> app_;
};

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
  for (int i = 0; i < 80; ++i) {
    auto r = Call("SaveManualDonation",
                  json::array({json{{"user", i == 0 ? "  " : "Donor " + std::to_string(i)}, {"amount", 100 + i},
                                    {"currency", "RUB"}, {"at", FormatJSONTime(Clock::now() - std::chrono::minutes(i))}}}));
    ASSERT_TRUE(r) << r.error().Message();
  }
  EXPECT_EQ(statsEvents(), 80);
  auto all = [&](json q) { return Call("QueryStoredDonations", json::array({q})).value(); };
  EXPECT_EQ(all({{"limit", 0}})["items"].size(), 50u);
  EXPECT_EQ(all({{"limit", 600}})["items"].size(), 50u);
  auto third = all({{"limit", 25}, {"offset", 50}});
  EXPECT_EQ(third["total"], 80);
  ASSERT_EQ(third["items"].size(), 25u);
  EXPECT_EQ(third["items"][0]["user"], "Donor 50");  // newest first
  EXPECT_EQ(all({{"search", "  Donor 7 "}})["total"], 11);  // 7 and 70-79
  EXPECT_EQ(all({{"period", "stream"}})["total"], 0);  // no stream yet

  auto newest = all({{"limit", 1}})["items"][0];
  EXPECT_EQ(newest["user"], "Аноним");  // a blank name
  std::string id = newest["id"];
  ASSERT_TRUE(Call("DeleteManualDonation", json::array({id})));
  EXPECT_EQ(all({})["total"], 79);

  auto intake = app_->donationIntake();
  donations::Donation d;
  d.ID = "donatex:1";
  d.Provider = "donatex";
  d.User = "Live";
  d.Amount = 10;
  d.Currency = "RUB";
  intake->Emit(d);
  EXPECT_EQ(ErrorOf("DeleteManualDonation", json::array({"donatex:1"})),
            "удалить можно только донат, добавленный вручную; полученный донат можно исключить");
  EXPECT_TRUE(Call("SetDonationExcluded", json::array({"donatex:1", true})));
  EXPECT_EQ(ErrorOf("SaveManualDonation", json::array({json{{"user", "x"}, {"amount", 0}}})),
            "сумма должна быть больше нуля");
  EXPECT_EQ(ErrorOf("SaveManualDonation", json::array({json{{"user", "x"}, {"amount", 1e300}}})),
            "сумма должна быть больше нуля");
}

TEST_F(AppDonstatsTest, SettingsStreamsAndSummary) {
  auto cfg = Call("GetDonateStatsConfig").value();
  EXPECT_EQ(cfg["widgets"].size(), 2u);
  cfg["dayStartHour"] = 4;
  cfg["hidden"] = json::array({"someone"});
  ASSERT_TRUE(Call("SaveDonateStatsConfig", json::array({cfg})));
  auto back = Call("GetDonateStatsConfig").value();
  EXPECT_EQ(back["dayStartHour"], 4);
  EXPECT_TRUE(back["hidden"].empty());  // donor rules change only through their own operations
  cfg["widgets"][0]["id"] = "Bad";
  EXPECT_EQ(ErrorOf("SaveDonateStatsConfig", json::array({cfg})), "неверный id виджета \"Bad\"");

  EXPECT_EQ(ErrorOf("GetStreamSummary", json::array({0})), "стримов ещё не было");
  EXPECT_EQ(ErrorOf("EndStreamManually"), "сейчас стрим не идёт");
  auto row = Call("StartStreamManually").value();
  EXPECT_EQ(row["source"], "manual");
  EXPECT_EQ(ErrorOf("StartStreamManually"), "стрим уже идёт");
  ASSERT_TRUE(Call("SaveManualDonation", json::array({json{{"user", "Fox"}, {"amount", 1000}}})));
  ASSERT_TRUE(Call("SaveManualDonation", json::array({json{{"user", "Owl"}, {"amount", 500}}})));
  auto s = Call("GetStreamSummary", json::array({0})).value();
  EXPECT_EQ(s["donors"], json::array({"Fox", "Owl"}));
  EXPECT_EQ(s["text"], "Спасибо за поддержку на стриме: Fox, Owl! \u2764\uFE0F");
  ASSERT_TRUE(Call("EndStreamManually"));
  EXPECT_EQ(Call("ListStreams", json::array({0})).value().size(), 1u);
  auto o = Call("GetDonateStatsOverview", json::array({"all"})).value();
  EXPECT_EQ(o["days"].size(), 31u);
  EXPECT_EQ(o["stored"], 2);

  ASSERT_TRUE(Call("MergeDonors", json::array({json::array({"Owl"}), "Fox"})));
  ASSERT_TRUE(Call("SetDonorHidden", json::array({"Fox", true})));
  EXPECT_EQ(Call("GetDonateStatsConfig").value()["hidden"], json::array({"fox"}));
  ASSERT_TRUE(Call("UnmergeDonor", json::array({"Owl"})));
  auto preview = Call("GetDonateWidgetData", json::array({json{{"id", "p"}, {"type", "total"}, {"period", "all"}}})).value();
  EXPECT_EQ(preview["slides"][0]["type"], "total");
}

}  // namespace
}  // namespace qelm::app
