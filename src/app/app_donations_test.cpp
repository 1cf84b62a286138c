// The donation intake inside the application: start-up and shut-down, the
// settings card's operations through the operation table, and the test
// donation reaching an overlay page and every subscriber.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "app/app.h"
#include "app/ops.h"
#include "app/ui_test_support.h"
#include "config/paths.h"
#include "core/hub.h"
#include "donations/donation.h"
#include "donations/service.h"
#include "net/websocket.h"
#include "platform/platform.h"
#include "testing/support.h"

namespace qelm::app {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A connection that connects at once and holds until stopped.
class HeldConnector : public donations::Connector {
 public:
  HeldConnector(std::string token, std::atomic<int>& stops) : token_(std::move(token)), stops_(stops) {}
  std::string key() const override { return "dp:" + token_; }
  void run(const Context& ctx, const donations::RunEnv& env) override {
    env.status(donations::kStateConnected);
    ctx.SleepFor(60s);
    ++stops_;
  }

 private:
  std::string token_;
  std::atomic<int>& stops_;
};

bool eventually(const std::function<bool()>& pred) { return qelm::testing::Eventually(pred, 3s, 2ms); }

class AppDonationsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_.SetConfigHome();
    paths_ = config::PathsUnder(home_ / "Korvalis");
    port_ = qelm::testing::FreePort();
  }
  void TearDown() override {
    if (app_) app_->shutdown();
  }

  void Start(json appJSON = json::object()) {
    appJSON["httpPort"] = port_;
    ASSERT_TRUE(platform::MkdirAll(paths_.ConfigDir));
    ASSERT_TRUE(platform::WriteFile(paths_.AppJSON, appJSON.dump()));
    Options opts;
    opts.setupDonations = [this](donations::Service& s) {
      s.SetConnector("donatepay", [this](const std::string& t) { return std::make_shared<HeldConnector>(t, stops_); });
    };
    app_ = std::make_unique<App>(std::move(opts));
    app_->startup({.events = ui_, .logError = {}, .ctx = {}});
    ASSERT_TRUE(app_->requireReady());
  }
  Result<ordered_json> Call(std::string_view op, json args = json::array()) {
    return Ops::Table().Invoke(*app_, op, args);
  }
  std::string ErrorOf(std::string_view op, json args) {
    auto r = Call(op, std::move(args));
    return r ? "<no error>" : r.error().Message();
  }
  json Stored() { return json::parse(platform::ReadFile(paths_.AppJSON).value()).value("donations", json::object()); }

  qelm::testing::TempDir home_;
  config::Paths paths_;
  int port_ = 0;
  std::shared_ptr<test::UIRecorder> ui_ = std::make_shared<test::UIRecorder>();
  std::atomic<int> stops_{0};
  std::unique_ptr<App> app_;
};

TEST_F(AppDonationsTest, TestDonationReachesAnOverlayPageAndEverySubscriberOnce) {
  Start();
  auto ws = net::WebSocket::Dial(Context{}, "ws://127.0.0.1:" + std::to_string(port_) + "/ws");
  ASSERT_TRUE(ws) << ws.error().Message();
  // The page counts as joined once a hub event reaches it.
  std::atomic<bool> joined{false};
  std::jthread probe([&] {
    while (!joined) {
      app_->hub()->Broadcast("probe:ping", json::object());
      std::this_thread::sleep_for(20ms);
    }
  });
  (*ws)->SetReadDeadline(std::chrono::steady_clock::now() + 5s);
  ASSERT_TRUE((*ws)->Read());
  joined = true;
  probe.join();

  std::mutex mu;
  std::vector<std::string> calls;
  auto intake = app_->donationIntake();
  std::vector<core::Subscription> subs;
  for (std::string name : {"chat", "gacha"}) {
    subs.push_back(intake->Subscribe([&, name](const donations::Donation& d) {
      std::lock_guard lock(mu);
      calls.push_back(name + " " + d.User + " " + std::to_string(d.Amount) + " " + d.Currency);
    }));
  }
  ASSERT_TRUE(Call("SendTestDonation", {"", 0, "Проверка доната"}));
  // The same donation again, as a service might repeat it.
  auto first = ui_->Of("donation:new");
  ASSERT_EQ(first.size(), 1u);
  auto again = donations::DonationFromJSON(first[0]);
  ASSERT_TRUE(again);
  intake->Emit(*again);

  std::vector<json> onPage;
  (*ws)->SetReadDeadline(std::chrono::steady_clock::now() + 1500ms);
  while (auto msg = (*ws)->Read()) {
    auto env = json::parse(msg->data);
    if (env["event"] == "donation:new") onPage.push_back(env["data"]);
  }
  ASSERT_EQ(onPage.size(), 1u);
  EXPECT_EQ(onPage[0]["user"], "Тестовый зритель");
  EXPECT_EQ(onPage[0]["amount"], 100.0);
  EXPECT_EQ(onPage[0]["currency"], "RUB");
  EXPECT_EQ(onPage[0]["message"], "Проверка доната");
  EXPECT_EQ(onPage[0]["provider"], "test");
  EXPECT_EQ(onPage[0]["test"], true);
  EXPECT_THAT(onPage[0]["id"].get<std::string>(), ::testing::StartsWith("test:"));
  std::lock_guard lock(mu);
  EXPECT_THAT(calls, ::testing::UnorderedElementsAre("chat Тестовый зритель 100.000000 RUB",
                                                     "gacha Тестовый зритель 100.000000 RUB"));
  EXPECT_EQ(ui_->Of("donation:new").size(), 1u);
  EXPECT_THAT(ErrorOf("SendTestDonation", {"Гость", 1e300, ""}), HasSubstr("слишком велика"));
}

TEST_F(AppDonationsTest, FreshInstallationListsThreeProvidersOff) {
  Start();
  auto s = Call("GetDonationSettings");
  ASSERT_TRUE(s) << s.error().Message();
  ASSERT_EQ((*s)["providers"].size(), 3u);
  std::vector<std::string> ids;
  for (const auto& p : (*s)["providers"]) {
    ids.push_back(p["id"]);
    EXPECT_EQ(p["enabled"], false);
    EXPECT_EQ(p["connected"], false);
    EXPECT_EQ(p["state"], "off");
    EXPECT_EQ(p["error"], "");
  }
  EXPECT_THAT(ids, ElementsAre("donationalerts", "donatepay", "donatex"));
  EXPECT_EQ((*s)["donationAlertsRedirectUri"], "http://localhost:" + std::to_string(port_) + "/oauth/callback");
}

TEST_F(AppDonationsTest, ConnectDisableAndDisconnectByKey) {
  Start({{"donations", {{"donationAlerts", {{"clientId", "12345"}, {"accessToken", "da-secret"}, {"enabled", false}}}}}});
  ASSERT_TRUE(Call("ConnectDonationToken", {"donatepay", "  dp-secret  "}));
  EXPECT_EQ(Stored()["donatePay"], json({{"enabled", true}, {"token", "dp-secret"}}));
  auto statuses = ui_->Of("donation:status");
  ASSERT_FALSE(statuses.empty());
  EXPECT_EQ(statuses.back()["provider"], "donatepay");
  ASSERT_TRUE(eventually([&] { return ui_->Of("donation:status").back()["state"] == "connected"; }));

  auto s = Call("GetDonationSettings");
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)["providers"][1]["connected"], true);
  EXPECT_EQ((*s)["providers"][1]["state"], "connected");
  EXPECT_EQ((*s)["providers"][0]["connected"], true);
  EXPECT_EQ((*s)["donationAlertsClientId"], "12345");
  std::string text = s->dump();
  EXPECT_EQ(text.find("secret"), std::string::npos) << text;

  // Disabling keeps the key and stops the runner; enabling starts a new one.
  ASSERT_TRUE(Call("SetDonationProviderEnabled", {"donatepay", false}));
  EXPECT_EQ(stops_, 1);
  EXPECT_EQ((*Call("GetDonationSettings"))["providers"][1]["connected"], true);
  EXPECT_EQ((*Call("GetDonationSettings"))["providers"][1]["state"], "off");
  ASSERT_TRUE(Call("SetDonationProviderEnabled", {"donatepay", true}));
  ASSERT_TRUE(eventually([&] { return (*Call("GetDonationSettings"))["providers"][1]["state"] == "connected"; }));

  ASSERT_TRUE(Call("DisconnectDonationProvider", {"donatepay"}));
  EXPECT_EQ(stops_, 2);
  EXPECT_EQ(Stored()["donatePay"], json({{"enabled", false}}));
  ASSERT_TRUE(Call("DisconnectDonationProvider", {"donationalerts"}));
  EXPECT_EQ(Stored()["donationAlerts"], json({{"enabled", false}, {"clientId", "12345"}}));
  EXPECT_EQ((*Call("GetDonationSettings"))["providers"][0]["state"], "off");
}

TEST_F(AppDonationsTest, RefusalsStoreNothing) {
  Start();
  json before = Stored();
  EXPECT_EQ(ErrorOf("ConnectDonationToken", {"donatepay", "   "}), "вставьте ключ API");
  EXPECT_EQ(ErrorOf("ConnectDonationToken", {"donationalerts", "k"}), R"(сервис "donationalerts" подключается не по ключу)");
  EXPECT_EQ(ErrorOf("ConnectDonationToken", {"boosty", "k"}), R"(сервис "boosty" подключается не по ключу)");
  EXPECT_THAT(ErrorOf("ConnectDonationToken", {"donatex", "k"}), HasSubstr("DonateX"));
  EXPECT_EQ(ErrorOf("SetDonationProviderEnabled", {"boosty", true}), R"(неизвестный сервис донатов "boosty")");
  EXPECT_EQ(ErrorOf("DisconnectDonationProvider", {"boosty"}), R"(неизвестный сервис донатов "boosty")");
  EXPECT_EQ(Stored(), before);
}

TEST_F(AppDonationsTest, OperationsWaitForStartUp) {
  app_ = std::make_unique<App>();
  for (auto [op, args] : {std::pair{"GetDonationSettings", json::array()},
                          std::pair{"SetDonationProviderEnabled", json{"donatepay", true}},
                          std::pair{"ConnectDonationToken", json{"donatepay", "k"}},
                          std::pair{"DisconnectDonationProvider", json{"donatepay"}},
                          std::pair{"SendTestDonation", json{"", 0, ""}}}) {
    EXPECT_EQ(ErrorOf(op, args), "app is not initialized") << op;
  }
}

TEST_F(AppDonationsTest, StartUpConnectsAndShutDownStops) {
  Start({{"donations", {{"donatePay", {{"enabled", true}, {"token", "dp"}}}}}});
  ASSERT_TRUE(eventually([&] { return app_->donationIntake()->Statuses()[1].State == "connected"; }));
  app_->shutdown();
  EXPECT_EQ(stops_, 1);
}

}  // namespace
}  // namespace qelm::app
