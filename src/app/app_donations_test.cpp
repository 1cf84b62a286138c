// The donation intake inside the application: start-up and shut-down, the
// settings card's operations through the operation table, and the test
// donation reaching an overlay page and every subscriber.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "app/app.h"
#include "app/app_donations.h"
#include "app/ops.h"
#include "app/ui_test_support.h"
#include "donations/peer_control_test.h"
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
  // The token becomes part of the key, and the stop counter belongs to the fixture, which outlives
  // every connector the service builds.
  HeldConnector(std::string token, std::atomic<int>& stops) : token_(std::move(token)), stops_(stops) {}
  // The key is built only from the token, so two connectors made with the same token report the
  // same key.
  std::string key() const override { return "dp:" + token_; }
  // Reports connected at once, then waits on the context; once the wait returns, whether through
  // cancellation or after the full 60 seconds, the shared counter goes up by one, and tests read
  // it as the number of runners stopped.
  void run(const Context& ctx, const donations::RunEnv& env) override {
    env.status(donations::kStateConnected);
    ctx.SleepFor(60s);
    ++stops_;
  }

 private:
  std::string token_;
  std::atomic<int>& stops_;
};

// Polls the predicate every 2 ms and gives up after 3 s, long enough for the runner threads to
// report a state.
bool eventually(const std::function<bool()>& pred) { return qelm::testing::Eventually(pred, 3s, 2ms); }

// Each test gets its own configuration home under a temporary directory and its own free HTTP
// port, so app.json and the server never collide between tests.
class AppDonationsTest : public ::testing::Test {
 protected:
  // The config home is set before the paths are derived, so the paths land inside the temporary
  // directory.
  void SetUp() override {
    home_.SetConfigHome();
    paths_ = config::PathsUnder(home_ / "Korvalis");
    port_ = qelm::testing::FreePort();
  }
  // Only tests that built an App have one to shut down; OperationsWaitForStartUp builds one
  // without starting it.
  void TearDown() override {
    if (app_) app_->shutdown();
  }

  // The settings file must exist before the App is built, because start-up reads it; every test's
  // settings get the fixture's port added.
  void Start(json appJSON = json::object()) {
    appJSON["httpPort"] = port_;
    ASSERT_TRUE(platform::MkdirAll(paths_.ConfigDir));
    ASSERT_TRUE(platform::WriteFile(paths_.AppJSON, appJSON.dump()));
    Options opts;
    // The hook receives the donation service during start-up; it sets the addresses first and runs
    // setupIntake_ last, so a derived fixture or a single test can point chosen endpoints at a
    // local test peer.
    opts.setupDonations = [this](donations::Service& s) {
      // Nothing leaves the machine: every service address is a closed local port.
      const std::string closed = "http://127.0.0.1:1";
      s.SetEndpoints({closed, "ws://127.0.0.1:1/connection/websocket", closed, "ws://127.0.0.1:1/connection/websocket", closed});
      // DonatePay connections become HeldConnectors, so each DonatePay runner that ends shows up
      // in stops_.
      s.SetConnector("donatepay", [this](const std::string& t) { return std::make_shared<HeldConnector>(t, stops_); });
      if (setupIntake_) setupIntake_(s);
    };
    // tweak_ can swap the clock or the URL opener before the App copies the options.
    if (tweak_) tweak_(opts);
    app_ = std::make_unique<App>(std::move(opts));
    // Hub and UI events go to the recorder, which tests read back by event name with ui_->Of.
    app_->startup({.events = ui_, .logError = {}, .ctx = {}});
    ASSERT_TRUE(app_->requireReady());
  }
  // Goes through the same operation table the UI uses, with arguments given as a JSON array in
  // order.
  Result<ordered_json> Call(std::string_view op, json args = json::array()) {
    return Ops::Table().Invoke(*app_, op, args);
  }
  // Success maps to "<no error>", so one EXPECT_EQ shows both a wrong message and an unexpected
  // success.
  std::string ErrorOf(std::string_view op, json args) {
    auto r = Call(op, std::move(args));
    return r ? "<no error>" : r.error().Message();
  }
  // Reads app.json from disk rather than the in-memory settings, so it shows what was actually
  // persisted; an absent "donations" member reads as an empty object.
  json Stored() { return json::parse(platform::ReadFile(paths_.AppJSON).value()).value("donations", json::object()); }

  qelm::testing::TempDir home_;
  config::Paths paths_;
  int port_ = 0;
  std::shared_ptr<test::UIRecorder> ui_ = std::make_shared<test::UIRecorder>();
  // Atomic because connector threads increment it while the test thread reads it.
  std::atomic<int> stops_{0};
  std::function<void(donations::Service&)> setupIntake_;
  std::function<void(Options&)> tweak_;
  std::unique_ptr<App> app_;
};

// A donation emitted twice with the same id must reach the page, each subscriber and the UI only
// once; a huge amount must be refused.
TEST_F(AppDonationsTest, TestDonationReachesAnOverlayPageAndEverySubscriberOnce) {
  Start();
  auto ws = net::WebSocket::Dial(Context{}, "ws://127.0.0.1:" + std::to_string(port_) + "/ws");
  ASSERT_TRUE(ws) << ws.error().Message();
  // The page counts as joined once a hub event reaches it.
  std::atomic<bool> joined{false};
  // The page registers with the hub asynchronously, so one broadcast could be lost; pinging until
  // the socket reads a frame proves the page is joined.
  std::jthread probe([&] {
    while (!joined) {
      app_->hub()->Broadcast("probe:ping", json::object());
      std::this_thread::sleep_for(20ms);
    }
  });
  (*ws)->SetReadDeadline(std::chrono::steady_clock::now() + 5s);
  // The first frame is normally a probe ping; the 5 s deadline bounds the wait if the page never
  // joins.
  ASSERT_TRUE((*ws)->Read());
  joined = true;
  // Stopping the probe before the donation is sent limits further pings; any that are already
  // queued are skipped below by the event filter.
  probe.join();

  std::mutex mu;
  std::vector<std::string> calls;
  auto intake = app_->donationIntake();
  std::vector<core::Subscription> subs;
  // Two named subscribers show that every subscriber is called, and the call list shows how often.
  for (std::string name : {"chat", "gacha"}) {
    subs.push_back(intake->Subscribe([&, name](const donations::Donation& d) {
      std::lock_guard lock(mu);
      calls.push_back(name + " " + d.User + " " + std::to_string(d.Amount) + " " + d.Currency);
    }));
  }
  // An empty user and a zero amount let the operation fill in its defaults, which the checks below
  // expect as a test viewer, 100 RUB and provider "test".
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
  // std::to_string on a double prints six decimals, so 100 becomes "100.000000"; two entries mean
  // one call per subscriber.
  EXPECT_THAT(calls, ::testing::UnorderedElementsAre("chat Тестовый зритель 100.000000 RUB",
                                                     "gacha Тестовый зритель 100.000000 RUB"));
  EXPECT_EQ(ui_->Of("donation:new").size(), 1u);
  // The refusal is checked after the first donation, so it must not add another donation:new
  // event.
  EXPECT_THAT(ErrorOf("SendTestDonation", {"Гость", 1e300, ""}), HasSubstr("слишком велика"));
}

// An empty app.json still lists all three providers in a fixed order, all off, and a redirect
// address built from localhost and the server port.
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

// The DonationAlerts token in the settings is disabled but present, which is enough for its view
// to report connected.
TEST_F(AppDonationsTest, ConnectDisableAndDisconnectByKey) {
  Start({{"donations", {{"donationAlerts", {{"clientId", "12345"}, {"accessToken", "da-secret"}, {"enabled", false}}}}}});
  // The blanks around the key are trimmed before it is stored, and the provider is enabled at the
  // same time.
  ASSERT_TRUE(Call("ConnectDonationToken", {"donatepay", "  dp-secret  "}));
  EXPECT_EQ(Stored()["donatePay"], json({{"enabled", true}, {"token", "dp-secret"}}));
  auto statuses = ui_->Of("donation:status");
  ASSERT_FALSE(statuses.empty());
  EXPECT_EQ(statuses.back()["provider"], "donatepay");
  ASSERT_TRUE(eventually([&] { return ui_->Of("donation:status").back()["state"] == "connected"; }));

  auto s = Call("GetDonationSettings");
  ASSERT_TRUE(s);
  // Index 1 is DonatePay because of the fixed provider order.
  EXPECT_EQ((*s)["providers"][1]["connected"], true);
  EXPECT_EQ((*s)["providers"][1]["state"], "connected");
  EXPECT_EQ((*s)["providers"][0]["connected"], true);
  EXPECT_EQ((*s)["donationAlertsClientId"], "12345");
  // No stored token may appear anywhere in the view; both test tokens contain "secret", so a
  // single search covers both.
  std::string text = s->dump();
  EXPECT_EQ(text.find("secret"), std::string::npos) << text;

  // Disabling keeps the key and stops the runner; enabling starts a new one.
  ASSERT_TRUE(Call("SetDonationProviderEnabled", {"donatepay", false}));
  // Checked without waiting, so disabling must return only after the runner has ended.
  EXPECT_EQ(stops_, 1);
  // Connected follows the stored key, not the runner, so it stays true while the state reads
  // "off".
  EXPECT_EQ((*Call("GetDonationSettings"))["providers"][1]["connected"], true);
  EXPECT_EQ((*Call("GetDonationSettings"))["providers"][1]["state"], "off");
  ASSERT_TRUE(Call("SetDonationProviderEnabled", {"donatepay", true}));
  ASSERT_TRUE(eventually([&] { return (*Call("GetDonationSettings"))["providers"][1]["state"] == "connected"; }));

  ASSERT_TRUE(Call("DisconnectDonationProvider", {"donatepay"}));
  // Disconnect stops the new runner synchronously as well and removes the token, leaving only
  // enabled=false in storage.
  EXPECT_EQ(stops_, 2);
  EXPECT_EQ(Stored()["donatePay"], json({{"enabled", false}}));
  ASSERT_TRUE(Call("DisconnectDonationProvider", {"donationalerts"}));
  // The DonationAlerts disconnect drops the access token but keeps the application id for the next
  // sign-in.
  EXPECT_EQ(Stored()["donationAlerts"], json({{"enabled", false}, {"clientId", "12345"}}));
  EXPECT_EQ((*Call("GetDonationSettings"))["providers"][0]["state"], "off");
}

// Every refused call, whether for a blank key, a provider that is not connected by key, an unknown
// provider or DonateX, must leave app.json byte-for-byte unchanged.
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

// The App is constructed but never started, and each operation must refuse with the same message
// rather than touching the service.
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

// An enabled DonatePay with a token in app.json is connected by start-up itself, and shut-down
// must stop that runner exactly once.
TEST_F(AppDonationsTest, StartUpConnectsAndShutDownStops) {
  Start({{"donations", {{"donatePay", {{"enabled", true}, {"token", "dp"}}}}}});
  ASSERT_TRUE(eventually([&] { return app_->donationIntake()->Statuses()[1].State == "connected"; }));
  app_->shutdown();
  EXPECT_EQ(stops_, 1);
}

TEST(DonationAlertsClientID, PositiveIntegersOnly) {
  struct Case {
    const char* in;
    int want;
  } cases[] = {{" 42 ", 42}, {"4a", 0}, {"", 0}, {"  ", 0}, {"-5", 0}, {"+5", 0}, {"0", 0},
               {"99999999999", 1073741824}, {"1073741824", 1073741824}, {"00012", 12}};
  for (const Case& c : cases) EXPECT_EQ(parsePositiveInt(c.in), c.want) << c.in;

  EXPECT_EQ(donationAlertsClientID(" 12345 ", ""), "12345");
  EXPECT_EQ(donationAlertsClientID("12345", "777"), "12345");
  EXPECT_EQ(donationAlertsClientID("", "777"), "777");
  // A redirect address in the id field is rejected and the built-in id used instead.
  EXPECT_EQ(donationAlertsClientID("http://localhost:8080/oauth/callback", "777"), "777");
  // 21 digits exceeds the 20-character limit, so the empty built-in id comes back.
  EXPECT_EQ(donationAlertsClientID(std::string(21, '1'), ""), "");
  EXPECT_EQ(donationAlertsClientID("0", ""), "");
}

// The refusal quotes the application page under the API address in use, here the closed local
// address set in Start.
TEST_F(AppDonationsTest, ApplicationIdIsANumberFromTheApplicationsPage) {
  Start();
  ASSERT_TRUE(Call("SetDonationAlertsClientID", {" 12345 "}));
  EXPECT_EQ(Stored()["donationAlerts"]["clientId"], "12345");
  const std::string refusal =
      "ID приложения DonationAlerts — это число со страницы приложения "
      "(http://127.0.0.1:1/application/clients), а не адрес перенаправления";  // the address in use
  // Every bad value must be refused and must leave the earlier stored id unchanged.
  for (std::string bad : std::vector<std::string>{"", "abc", "http://localhost:8080/oauth/callback", std::string(21, '7'), "0"}) {
    EXPECT_EQ(ErrorOf("SetDonationAlertsClientID", {bad}), refusal) << bad;
  }
  EXPECT_EQ(Stored()["donationAlerts"]["clientId"], "12345");
}

// The expected outcome depends on whether the program has a built-in id: with none, sign-in
// without a stored id is refused.
TEST_F(AppDonationsTest, SignInWithoutAnyApplicationIdIsRefused) {
  Start();
  EXPECT_EQ(ErrorOf("StartDonationAlertsOAuth", json::array()), donations::BuiltinDonationAlertsClientID().empty()
                                                                     ? "укажите ID приложения DonationAlerts"
                                                                     : "<no error>");
}

// DonationAlerts is played by a local test peer that grants the token "da-access" for the name
// "Стример"; the clock is frozen, and URL opening is recorded instead of launching a browser.
class DonationAlertsSignIn : public AppDonationsTest {
 protected:
  void SetUp() override {
    AppDonationsTest::SetUp();
    ASSERT_TRUE(peer_.Start("donationalerts.js", {"--token", "da-access", "--name", "Стример"}));
    setupIntake_ = [this](donations::Service& s) {
      s.SetEndpoints({.DonationAlertsAPI = peer_.base(), .DonationAlertsSocket = peer_.socket("/connection/websocket")});
    };
    tweak_ = [this](Options& o) {
      o.clock = [this] { return now_; };
      o.openURL = [this](const std::string& url) {
        std::lock_guard lock(mu_);
        opened_.push_back(url);
        return Status{};
      };
    };
  }
  // What the browser does with the authorize address: follows it to the
  // return page, whose script posts the fragment to "/oauth/complete".
  net::HTTPResponse complete(const std::string& authorize, const std::string& tokenOverride = "") {
    net::HTTPClient client;
    auto redirect = client.Do(Context{}, net::HTTPRequest{.url = authorize});
    EXPECT_TRUE(redirect);
    EXPECT_EQ(redirect->statusCode, 302);
    std::string location = redirect->Header("Location");
    std::string fragment = location.substr(location.find('#') + 1);
    json body = json::object();
    // Splits "a=1&b=2" into {"a":"1","b":"2"}. A pair without '=' gets eq == npos, so npos+1 wraps
    // to 0 and the value is the whole pair.
    for (size_t at = 0; at <= fragment.size();) {
      size_t amp = fragment.find('&', at);
      std::string pair = fragment.substr(at, amp == std::string::npos ? std::string::npos : amp - at);
      size_t eq = pair.find('=');
      body[pair.substr(0, eq)] = pair.substr(eq + 1);
      if (amp == std::string::npos) break;
      at = amp + 1;
    }
    body.erase("token_type");
    // An override replaces the granted token, so the app's check against the peer fails.
    if (!tokenOverride.empty()) body["access_token"] = tokenOverride;
    net::HTTPRequest req{.method = "POST", .url = "http://127.0.0.1:" + std::to_string(port_) + "/oauth/complete",
                         .body = body.dump()};
    req.SetHeader("Content-Type", "application/json");
    auto resp = client.Do(Context{}, req);
    EXPECT_TRUE(resp);
    return resp ? *resp : net::HTTPResponse{};
  }
  // Empty when nothing has been opened yet.
  std::string lastOpened() {
    std::lock_guard lock(mu_);
    return opened_.empty() ? "" : opened_.back();
  }

  donations::testpeer::Peer peer_;
  // A fixed clock makes the stored expiry exact: it is one hour after this time.
  Time now_ = *ParseRFC3339("2026-12-17T03:00:00Z");
  std::mutex mu_;
  std::vector<std::string> opened_;
};

TEST_F(DonationAlertsSignIn, SignInStoresTheTokenAndConnects) {
  Start();
  ASSERT_TRUE(Call("SetDonationAlertsClientID", {"12345"}));
  auto pending = Call("StartDonationAlertsOAuth");
  ASSERT_TRUE(pending) << pending.error().Message();
  // Sign-in reports only its kind and the redirect address; the token arrives later through the
  // local server.
  EXPECT_EQ(*pending, ordered_json({{"kind", "donationalerts"},
                                    {"redirectUri", "http://localhost:" + std::to_string(port_) + "/oauth/callback"}}));
  std::string url = lastOpened();
  // The redirect address is percent-encoded, and the check ends at "scope=" so the scope value is
  // not pinned.
  ASSERT_TRUE(url.starts_with(peer_.base() + "/oauth/authorize?client_id=12345&redirect_uri=http%3A%2F%2Flocalhost%3A" +
                              std::to_string(port_) + "%2Foauth%2Fcallback&response_type=token&scope=")) << url;

  auto resp = complete(url);
  EXPECT_EQ(resp.statusCode, 200) << resp.body;
  EXPECT_EQ(json::parse(resp.body), json({{"kind", "donationalerts"}, {"ok", true}, {"login", "Стример"}, {"error", ""}}));

  // All account details land in the DonationAlerts entry together, with the expiry one hour after
  // the frozen clock.
  EXPECT_EQ(Stored()["donationAlerts"], json({{"enabled", true},
                                              {"clientId", "12345"},
                                              {"accessToken", "da-access"},
                                              {"expiresAt", "2026-12-17T04:00:00Z"},
                                              {"account", "Стример"}}));
  // app.json now holds an access token, so only the owner may read or write it.
  EXPECT_EQ(platform::FileMode(paths_.AppJSON).value_or(0) & 0777, 0600);
  // The sign-in result reaches the UI on the "twitch:oauth" event, marked with kind
  // donationalerts.
  auto oauth = ui_->Of("twitch:oauth");
  ASSERT_EQ(oauth.size(), 1u);
  EXPECT_EQ(oauth[0], json({{"kind", "donationalerts"}, {"ok", true}, {"login", "Стример"}, {"error", ""}}));
  ASSERT_TRUE(eventually([&] {
    auto st = ui_->Of("donation:status");
    return !st.empty() && st.back()["provider"] == "donationalerts" && st.back()["state"] == "connected";
  }));
  // The first socket frame carries the connection token; the second subscribes to the alerts
  // channel with the channel token the peer issued.
  json log = peer_.log();
  EXPECT_EQ(log["frames"][0]["params"]["token"], log["socketToken"]);
  EXPECT_EQ(log["frames"][1]["params"]["channel"], "$alerts:donation_4242");
  EXPECT_EQ(log["frames"][1]["params"]["token"], "chan-$alerts:donation_4242-client-1");
}

// A token the peer refuses, and then a grant with no token at all, each answer 400, tell the UI,
// and leave app.json unchanged.
TEST_F(DonationAlertsSignIn, RefusedOrMissingTokenStoresNothing) {
  Start({{"donations", {{"donationAlerts", {{"clientId", "12345"}}}}}});
  json before = Stored();
  ASSERT_TRUE(Call("StartDonationAlertsOAuth"));
  auto refused = complete(lastOpened(), "wrong-token");
  EXPECT_EQ(refused.statusCode, 400);
  EXPECT_EQ(json::parse(refused.body)["error"],
            "не удалось проверить токен DonationAlerts: DonationAlerts: доступ запрещён (HTTP 401)");

  ASSERT_TRUE(Call("StartDonationAlertsOAuth"));
  // Setting the peer's token to empty makes its grant carry no token.
  peer_.control("config", {{"token", ""}});
  auto empty = complete(lastOpened());
  EXPECT_EQ(empty.statusCode, 400);
  EXPECT_EQ(json::parse(empty.body)["error"], "DonationAlerts не вернул токен");
  EXPECT_EQ(Stored(), before);
  auto oauth = ui_->Of("twitch:oauth");
  ASSERT_EQ(oauth.size(), 2u);
  EXPECT_EQ(oauth[1], json({{"kind", "donationalerts"}, {"ok", false}, {"login", ""}, {"error", "DonationAlerts не вернул токен"}}));
}

// A DonateX key is checked against the account before it is stored, and the account name the peer
// returns with blanks around it is stored trimmed.
TEST_F(AppDonationsTest, DonateXKeyIsCheckedAgainstTheAccount) {
  donations::testpeer::Peer dx;
  ASSERT_TRUE(dx.Start("donatex.js", {"--token", "dx-key", "--name", " dx_streamer "}));
  setupIntake_ = [&](donations::Service& s) { s.SetEndpoints({.DonateXAPI = dx.base() + "/api"}); };
  Start();
  json before = Stored();
  EXPECT_EQ(ErrorOf("ConnectDonationToken", {"donatex", "wrong"}),
            "DonateX не принял токен: DonateX: доступ запрещён (HTTP 401)");
  EXPECT_EQ(Stored(), before);
  ASSERT_TRUE(Call("ConnectDonationToken", {"donatex", " dx-key "}));
  EXPECT_EQ(Stored()["donateX"], json({{"enabled", true}, {"token", "dx-key"}, {"account", "dx_streamer"}}));
}

}  // namespace
}  // namespace qelm::app
