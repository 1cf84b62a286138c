// The application object, driven the way the window drives it: startup,
// bound operations through the operation table, shutdown.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "app/app.h"
#include "app/ops.h"
#include "app/overlay_sizes.h"
#include "app/ui_test_support.h"
#include "config/app_config.h"
#include "config/paths.h"
#include "core/hub.h"
#include "core/service.h"
#include "platform/platform.h"
#include "testing/support.h"

namespace qelm::app {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A plugin with two overlay pages; the second reports no size of its own.
class FakePlugin : public core::OverlayPlugin {
 public:
  // The name sets the service name, the page IDs and the overlay paths.
  explicit FakePlugin(std::string name) : name_(std::move(name)) {}
  std::string Name() const override { return name_; }
  // The mutex guards running_ and log, because Status may be called from server or operation
  // threads while Start and Stop run.
  qelm::Status Start() override {
    std::lock_guard lock(mu_);
    running_ = true;
    log.push_back("start");
    return {};
  }
  // Always reports an empty last error, so any error the tests see comes from the App, not from
  // the plugin.
  core::ServiceStatus Status() override {
    std::lock_guard lock(mu_);
    return {name_, running_, ""};
  }
  qelm::Status Stop() override {
    std::lock_guard lock(mu_);
    running_ = false;
    log.push_back("stop");
    return {};
  }
  // The manifest declares the main page as 800x600 and the side page as 300x900. The overlay tests
  // show which of these sizes wins.
  core::PluginManifest Manifest() override {
    return {name_, {{name_ + "-main", "Главная", "/overlay/" + name_, 800, 600},
                    {name_ + "-side", "Сбоку", "/overlay/" + name_ + "/side", 300, 900}}};
  }
  // For the main page, this reported size replaces the manifest's 800x600 (the URL list shows
  // 1920x1080). For the side page, {0,0} means no size of its own, so the manifest's 300x900 is
  // used.
  core::Size OverlaySize(std::string_view id) override {
    if (id == name_ + "-main") return {1920, 1080};
    return {0, 0};
  }
  // Tests read this without the lock, and only after the calls that write it have returned.
  std::vector<std::string> log;

 private:
  std::string name_;
  std::mutex mu_;
  bool running_ = false;
};

// Each test gets its own config home and a free port, so tests never share app.json or the HTTP
// port.
class AppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_.SetConfigHome();
    paths_ = config::PathsUnder(home_ / "Korvalis");
    port_ = qelm::testing::FreePort();
  }

  void WriteAppJSON(const json& j) {
    ASSERT_TRUE(platform::MkdirAll(paths_.ConfigDir));
    ASSERT_TRUE(platform::WriteFile(paths_.AppJSON, j.dump()));
  }
  // value() throws if app.json is missing or unreadable, which turns into a test failure rather
  // than a silent empty config.
  json StoredAppJSON() { return json::parse(platform::ReadFile(paths_.AppJSON).value()); }

  // Starts an App on the free port (unless app.json was written already).
  void Start(Options opts = {}) {
    // app.json is written only when absent, so a file a test wrote beforehand, even a broken one,
    // is what the App loads.
    if (!platform::Exists(paths_.AppJSON).value_or(false)) WriteAppJSON({{"httpPort", port_}});
    // The fake plugin is always added as an extra plugin, replacing any extraPlugins the caller
    // set.
    opts.extraPlugins = {plugin_};
    app_ = std::make_unique<App>(std::move(opts));
    // Every message the App logs is collected in logged_, so tests can compare the log with the
    // front-end errors.
    app_->startup({.events = ui_, .logError = [this](std::string_view m) { logged_.emplace_back(m); }, .ctx = {}});
  }

  Result<ordered_json> Call(std::string_view op, json args = json::array()) {
    return Ops::Table().Invoke(*app_, op, args);
  }
  std::string ErrorOf(std::string_view op, json args = json::array()) {
    auto r = Call(op, std::move(args));
    // The "<no error>" text makes a call that unexpectedly succeeds show up clearly when it is
    // compared with an error message.
    return r ? "<no error>" : r.error().Message();
  }

  qelm::testing::TempDir home_;
  config::Paths paths_;
  int port_ = 0;
  std::shared_ptr<test::UIRecorder> ui_ = std::make_shared<test::UIRecorder>();
  std::shared_ptr<FakePlugin> plugin_ = std::make_shared<FakePlugin>("fake");
  std::vector<std::string> logged_;
  // app_ is declared last, so it is destroyed first, while plugin_ and ui_ are still alive.
  std::unique_ptr<App> app_;
};

TEST_F(AppTest, OperationsFailUntilStartUpAndAfterShutdown) {
  // The App is constructed without options and never started.
  app_ = std::make_unique<App>();
  const std::vector<std::pair<std::string, json>> calls = {
      {"GetServices", json::array()},
      {"StartService", {"chat"}},
      {"StopService", {"chat"}},
      {"GetAppConfig", json::array()},
      {"SaveAppConfig", json::array({json::object()})},
      {"GetOverlayURLs", json::array()},
      {"SetOverlaySize", {"chat", 100, 100}},
      {"GetChatState", json::array()},
      {"GrantBotModerator", json::array()},
  };
  // Every listed operation must refuse with the same message, whatever its arguments.
  for (const auto& [op, args] : calls) EXPECT_EQ(ErrorOf(op, args), "app is not initialized") << op;
  // Before start-up the addresses come from the defaults.
  EXPECT_EQ(app_->httpBaseURL(), "http://127.0.0.1:8080");
  EXPECT_EQ(app_->oauthRedirectURI(), "http://localhost:8080/oauth/callback");
  EXPECT_EQ(app_->persistTokens("user", "t", "", "", "", "").error().Message(), "app is not initialized");

  app_.reset();
  Start();
  // If this fails, the number of logged errors is printed next to it.
  ASSERT_TRUE(Call("GetServices")) << logged_.size();
  app_->shutdown();
  for (const auto& [op, args] : calls) EXPECT_EQ(ErrorOf(op, args), "app is shut down") << op;
}

TEST_F(AppTest, FailedStartUpReportsToTheFrontEndOnly) {
  WriteAppJSON(json{{"httpPort", port_}});
  // The file already exists when Start runs, so Start leaves the broken content in place.
  ASSERT_TRUE(platform::WriteFile(paths_.AppJSON, "{broken"));
  Start();
  auto errors = ui_->Of("app:error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_THAT(errors[0]["error"].get<std::string>(), ::testing::StartsWith("load app config: parse "));
  // The window words the banner from the kind, whatever the step's text: a
  // damaged app.json is the streamer's to mend, so the kind names the file.
  EXPECT_EQ(errors[0]["kind"], "settings_damaged");
  EXPECT_EQ(errors[0]["subject"], paths_.AppJSON);
  // The same text goes to the log once and to the front end once.
  ASSERT_EQ(logged_.size(), 1u);
  EXPECT_EQ(logged_[0], errors[0]["error"].get<std::string>());
  EXPECT_EQ(ErrorOf("GetServices"), "app is not initialized");
  // Start-up stops at the config step, so the server never listens on the port.
  EXPECT_FALSE(qelm::testing::WaitForPort(port_, std::chrono::milliseconds(200)));
  app_->shutdown();
}

TEST_F(AppTest, TakenPortIsReportedAndStartUpGoesOn) {
  // The listener holds the port without accepting, so the App's bind fails with "address already
  // in use".
  qelm::testing::LoopbackListener taken({.port = port_, .backlog = 1, .accept = false}, nullptr);
  ASSERT_TRUE(taken.Ok()) << taken.Error();

  Start();
  auto errors = ui_->Of("app:error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_THAT(errors[0]["error"].get<std::string>(), HasSubstr("address already in use"));
  EXPECT_EQ(errors[0]["kind"], "port_taken");
  EXPECT_EQ(errors[0]["subject"], "127.0.0.1:" + std::to_string(port_));
  // Losing the port does not stop start-up, and the operations still work.
  EXPECT_TRUE(Call("GetServices"));
  // The addresses say the server is not listening, so nothing offers them as working.
  auto urls = Call("GetOverlayURLs");
  ASSERT_TRUE(urls) << urls.error().Message();
  // The URL list carries the server error, so the front end knows the addresses will not answer.
  EXPECT_EQ((*urls)["serverError"], errors[0]["error"]);
  app_->shutdown();
}

TEST_F(AppTest, StartUpBuildsTheDataFolderAndServes) {
  Start();
  // Start-up creates each config file and the database when they are missing.
  for (const auto& f : {paths_.AppJSON, paths_.ChatJSON, paths_.GachaJSON, paths_.DBFile})
    EXPECT_TRUE(platform::Exists(f).value_or(false)) << f;
  EXPECT_TRUE(qelm::testing::WaitForPort(port_, std::chrono::seconds(2)));
  EXPECT_EQ(app_->httpBaseURL(), "http://127.0.0.1:" + std::to_string(port_));
  auto services = Call("GetServices");
  ASSERT_TRUE(services);
  // The built-in services come first in a fixed order, and the extra plugin comes last. None is
  // running before it is started.
  EXPECT_EQ(*services, ordered_json::parse(R"([{"name":"chat","running":false,"lastError":""},)"
                                          R"({"name":"gacha","running":false,"lastError":""},)"
                                          R"({"name":"donations","running":false,"lastError":""},)"
                                          R"({"name":"counters","running":false,"lastError":""},)"
                                          R"({"name":"credits","running":false,"lastError":""},)"
                                          R"({"name":"achievements","running":false,"lastError":""},)"
                                          R"({"name":"dade","running":false,"lastError":""},)"
                                          R"({"name":"schedule","running":false,"lastError":""},)"
                                          R"({"name":"zareriva","running":false,"lastError":""},)"
                                          R"({"name":"fake","running":false,"lastError":""}])"));
  app_->shutdown();
  // Shut-down closes the listening port.
  EXPECT_FALSE(qelm::testing::WaitForPort(port_, std::chrono::milliseconds(200)));
}

TEST_F(AppTest, PluginOperationsPersistEnabledPlugins) {
  Start();
  ASSERT_TRUE(Call("StartService", {"fake"}));
  // Starting a plugin adds it to enabledPlugins in app.json.
  EXPECT_EQ(StoredAppJSON()["enabledPlugins"], json({"fake"}));
  // A second start fails and does not add the name to the list again.
  EXPECT_EQ(ErrorOf("StartService", {"fake"}), R"(service "fake" is already running)");
  EXPECT_EQ(StoredAppJSON()["enabledPlugins"], json({"fake"}));
  EXPECT_EQ(ErrorOf("StartService", {"nope"}), R"(unknown service "nope")");
  ASSERT_TRUE(Call("StopService", {"fake"}));
  // When the last plugin is stopped, the key is removed from app.json rather than kept as an empty
  // list.
  EXPECT_FALSE(StoredAppJSON().contains("enabledPlugins"));
  EXPECT_THAT(plugin_->log, ElementsAre("start", "stop"));
}

TEST_F(AppTest, EnabledPluginsStartOnceInListOrder) {
  // The list holds an empty name, an unknown name and "fake" twice. The single error expected
  // below shows that only the duplicate is reported, and the first two pass silently.
  WriteAppJSON({{"httpPort", port_}, {"enabledPlugins", {"", "nope", "fake", "fake"}}});
  Start();
  EXPECT_THAT(plugin_->log, ElementsAre("start"));
  std::string want = R"(start plugin "fake": service "fake" is already running)";
  auto errors = ui_->Of("app:error");
  ASSERT_EQ(errors.size(), 1u);
  // Each start-up error carries the full text, a kind, the plugin as subject, and the reason
  // without the "start plugin" prefix.
  EXPECT_EQ(errors[0], (json{{"error", want},
                             {"kind", "plugin_start"},
                             {"subject", "fake"},
                             {"reason", R"(service "fake" is already running)"}}));
  EXPECT_THAT(logged_, ElementsAre(want));

  // Shut-down stops the plugin, then nothing reaches the front end.
  app_->shutdown();
  // Shut-down stops the plugin even though it was started from the saved list.
  EXPECT_THAT(plugin_->log, ElementsAre("start", "stop"));
  ui_->Clear();
  auto hub = app_->hub();
  hub->Broadcast("chat:message", json::object());
  // After shut-down the front end is detached, so broadcasts on the hub no longer reach it.
  EXPECT_TRUE(ui_->Empty());
}

TEST_F(AppTest, SaveAppConfigCopiesTheFormFieldsOnly) {
  WriteAppJSON({{"httpPort", port_},
                {"gatewayToken", "stored-token"},
                {"enabledPlugins", {"chat"}},
                {"gachaSiteHidden", true},
                {"dockKey", "dock-1"},
                {"obs", {{"host", "127.0.0.1"}, {"port", 4455}}},
                {"donations", {{"donatePay", {{"enabled", true}, {"token", "dp"}}}}}});
  Start();
  auto cfg = Call("GetAppConfig");
  ASSERT_TRUE(cfg);
  EXPECT_EQ((*cfg)["gatewayToken"], "stored-token");

  struct Case {
    const char* name;
    json change;
    const char* key;
    json want;
  };
  // The cases run in order and share one app.json, so each one starts from what the one before it
  // saved. Ports 0 and 70000 fall back to 8080, a valid port like 9000 is kept, and blank strings
  // keep the stored token or take the default address.
  const Case cases[] = {
      {"blank gateway token keeps the stored one", {{"gatewayToken", "  "}}, "gatewayToken", "stored-token"},
      {"new gateway token replaces it", {{"gatewayToken", "fresh"}}, "gatewayToken", "fresh"},
      {"port 0 becomes 8080", {{"httpPort", 0}}, "httpPort", 8080},
      {"port 70000 becomes 8080", {{"httpPort", 70000}}, "httpPort", 8080},
      {"port kept", {{"httpPort", 9000}}, "httpPort", 9000},
      {"blank gateway address is the default",
       {{"gatewayUrl", " "}},
       "gatewayUrl",
       std::string(config::DefaultGatewayURL())},
      {"channel", {{"twitchChannel", "streamer"}}, "twitchChannel", "streamer"},
      {"start minimized", {{"startMinimized", true}}, "startMinimized", true},
  };
  for (const auto& c : cases) {
    // Each form starts from the current GetAppConfig, as the settings page would.
    json form = ordered_json(*Call("GetAppConfig"));
    form.update(c.change);
    // Whatever the page sends for these, they keep their stored values.
    form["enabledPlugins"] = json::array();
    form["gachaSiteHidden"] = false;
    form["dockKey"] = "other";
    form["obs"] = json::object();
    form["donations"] = json::object();
    ASSERT_TRUE(Call("SaveAppConfig", {form})) << c.name;
    json stored = StoredAppJSON();
    // The saved value is checked both on disk and in what GetAppConfig now returns.
    EXPECT_EQ(stored[c.key], c.want) << c.name;
    EXPECT_EQ((*Call("GetAppConfig"))[c.key], c.want) << c.name;
    EXPECT_EQ(stored["enabledPlugins"], json({"chat"})) << c.name;
    EXPECT_EQ(stored["gachaSiteHidden"], true) << c.name;
    EXPECT_EQ(stored["dockKey"], "dock-1") << c.name;
    EXPECT_EQ(stored["obs"]["port"], 4455) << c.name;
    EXPECT_EQ(stored["donations"]["donatePay"]["token"], "dp") << c.name;
  }
  // A wrongly typed field fails while the arguments are decoded, and the message names the
  // argument's position.
  EXPECT_THAT(ErrorOf("SaveAppConfig", {{{"httpPort", "x"}}}), HasSubstr("argument 1: "));
}

TEST_F(AppTest, SaveAppConfigFromAStalePageKeepsRefreshedTokens) {
  WriteAppJSON({{"httpPort", port_},
                {"twitchUser", "streamer"},
                {"twitchOAuth", "old-access"},
                {"twitchUserRefresh", "old-refresh"},
                {"twitchBotUser", "bot"},
                {"twitchBotOAuth", "bot-old"}});
  Start();
  json page = ordered_json(*Call("GetAppConfig"));  // the settings page loads

  // Meanwhile the poll refreshes the user's token.
  ASSERT_TRUE(app_->persistTokens("user", "new-access", "new-refresh", "", "", "2030-01-01T00:00:00Z"));
  page["twitchChannel"] = "streamer";
  // The page still holds the old user tokens, yet saving it must keep the refreshed ones and store
  // only its other fields.
  ASSERT_TRUE(Call("SaveAppConfig", {page}));
  json stored = StoredAppJSON();
  EXPECT_EQ(stored["twitchOAuth"], "new-access");
  EXPECT_EQ(stored["twitchUserRefresh"], "new-refresh");
  EXPECT_EQ(stored["twitchUserExpiresAt"], "2030-01-01T00:00:00Z");
  EXPECT_EQ(stored["twitchChannel"], "streamer");
  // The bot's tokens were not replaced, so the page's copy is the current one.
  EXPECT_EQ(stored["twitchBotOAuth"], "bot-old");

  // A page loaded after the refresh saves what it holds.
  json fresh = ordered_json(*Call("GetAppConfig"));
  fresh["twitchBotOAuth"] = "bot-typed";
  ASSERT_TRUE(Call("SaveAppConfig", {fresh}));
  // A page loaded after the refresh may change the bot token, and the refreshed user token stays.
  EXPECT_EQ(StoredAppJSON()["twitchBotOAuth"], "bot-typed");
  EXPECT_EQ(StoredAppJSON()["twitchOAuth"], "new-access");
}

TEST_F(AppTest, AutostartFollowsTheSavedFlag) {
  std::vector<bool> synced;
  bool fail = true;
  Options opts;
  opts.syncAutostart = [&](bool on) -> Status {
    synced.push_back(on);
    if (fail) return Fail("no entry");
    return {};
  };
  Start(std::move(opts));
  // Start-up syncs autostart with the saved flag, false here. The failure is logged, and start-up
  // goes on.
  EXPECT_THAT(logged_, ElementsAre("autostart: no entry"));
  EXPECT_TRUE(Call("GetServices")) << "an autostart failure does not fail start-up";

  json form = ordered_json(*Call("GetAppConfig"));
  form["autostart"] = true;
  // Saving returns the autostart error, but the settings have already been written to disk.
  EXPECT_EQ(ErrorOf("SaveAppConfig", json::array({form})), "autostart: no entry");
  EXPECT_EQ(StoredAppJSON()["autostart"], true) << "the settings are saved before the entry";
  fail = false;
  form["autostart"] = false;
  EXPECT_TRUE(Call("SaveAppConfig", json::array({form})));
  // One sync at start-up and one per save, each with the flag that was current then.
  EXPECT_THAT(synced, ElementsAre(false, true, false));
}

TEST_F(AppTest, PersistTokensWritesOneAccount) {
  WriteAppJSON({{"httpPort", port_}, {"twitchOAuth", "user-token"}, {"twitchBotOAuth", "bot-token"}});
  Start();
  // Empty values keep what is stored. Only the bot login changes, and the user token is left
  // alone.
  ASSERT_TRUE(app_->persistTokens("bot", "", "", "botlogin", "", ""));
  json stored = StoredAppJSON();
  EXPECT_EQ(stored["twitchBotUser"], "botlogin");
  EXPECT_EQ(stored["twitchBotOAuth"], "bot-token");
  EXPECT_EQ(stored["twitchOAuth"], "user-token");
  // Any account name other than "bot" writes the user fields, and the bot login stays as it was.
  ASSERT_TRUE(app_->persistTokens("other", "u2", "r2", "login", "42", "2030-01-01T00:00:00Z"));
  auto cfg = app_->currentConfig();
  EXPECT_EQ(cfg.TwitchOAuth, "u2");
  EXPECT_EQ(cfg.TwitchUserRefresh, "r2");
  EXPECT_EQ(cfg.TwitchUser, "login");
  EXPECT_EQ(cfg.TwitchUserID, "42");
  EXPECT_EQ(cfg.TwitchBotUser, "botlogin");
}

TEST_F(AppTest, RacingSavesLeaveTheCurrentSettingsOnDisk) {
  Start();
  std::vector<std::jthread> writers;
  // Odd-numbered threads refresh user tokens while even-numbered threads save forms, 20 times
  // each, so token writes and form saves interleave.
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([this, t] {
      for (int i = 0; i < 20; ++i) {
        if (t % 2) {
          // ASSERT inside the lambda ends only that writer thread, not the test.
          ASSERT_TRUE(app_->persistTokens("user", fmt::format("tok-{}-{}", t, i), "", "", "", ""));
        } else {
          json form = ordered_json(*Call("GetAppConfig"));
          form["twitchChannel"] = fmt::format("ch-{}-{}", t, i);
          ASSERT_TRUE(Call("SaveAppConfig", {form}));
        }
      }
    });
  }
  // Clearing the jthreads joins them, so every write has finished before the check below.
  writers.clear();
  // After the race, the file on disk must equal the App's in-memory config, whichever write came
  // last.
  EXPECT_EQ(config::LoadAppConfig(paths_.AppJSON).value(), app_->currentConfig());
}

TEST_F(AppTest, OverlayAddressesUseTheConfiguredPort) {
  Start();
  auto urls = Call("GetOverlayURLs");
  ASSERT_TRUE(urls);
  std::string base = "http://127.0.0.1:" + std::to_string(port_);
  // Pages are listed by plugin in service order. Width and height match the recommended size while
  // no override is set.
  ordered_json want = {
      {"chat", base + "/overlay/chat"},
      {"gacha", base + "/overlay/gacha"},
      {"viewers", base + "/overlay/viewers"},
      {"media", base + "/media"},
      {"ws", "ws://127.0.0.1:" + std::to_string(port_) + "/ws"},
      {"oauth", "http://localhost:" + std::to_string(port_) + "/oauth/callback"},
      {"pages",
       {{{"id", "chat"},
         {"plugin", "chat"},
         {"label", "Чат"},
         {"url", base + "/overlay/chat"},
         {"width", 400},
         {"height", 720},
         {"recommendedWidth", 400},
         {"recommendedHeight", 720},
         {"customSize", false}},
        {{"id", "viewers"},
         {"plugin", "chat"},
         {"label", "Зрители"},
         {"url", base + "/overlay/viewers"},
         {"width", 360},
         {"height", 48},
         {"recommendedWidth", 360},
         {"recommendedHeight", 48},
         {"customSize", false}},
        {{"id", "tts"},
         {"plugin", "chat"},
         {"label", "Озвучка чата"},
         {"url", base + "/overlay/tts"},
         {"width", 300},
         {"height", 100},
         {"recommendedWidth", 300},
         {"recommendedHeight", 100},
         {"customSize", false}},
        {{"id", "gacha"},
         {"plugin", "gacha"},
         {"label", "Гача"},
         {"url", base + "/overlay/gacha"},
         {"width", 960},
         {"height", 540},
         {"recommendedWidth", 960},
         {"recommendedHeight", 540},
         {"customSize", false}},
        {{"id", "donate-alerts"},
         {"plugin", "donations"},
         {"label", "Оповещения о донатах"},
         {"url", base + "/overlay/donate/alerts"},
         {"width", 800},
         {"height", 400},
         {"recommendedWidth", 800},
         {"recommendedHeight", 400},
         {"customSize", false}},
        {{"id", "donate-goal"},
         {"plugin", "donations"},
         {"label", "Цель сбора"},
         {"url", base + "/overlay/goal"},
         {"width", 640},
         {"height", 200},
         {"recommendedWidth", 640},
         {"recommendedHeight", 200},
         {"customSize", false}},
        {{"id", "donstats-top-stream"},
         {"plugin", "donations"},
         {"label", "Донаты: Топ стрима"},
         {"url", base + "/overlay/donate/stats/top-stream"},
         {"width", 560},
         {"height", 280},
         {"recommendedWidth", 560},
         {"recommendedHeight", 280},
         {"customSize", false}},
        {{"id", "donstats-biggest-month"},
         {"plugin", "donations"},
         {"label", "Донаты: Рекорд месяца"},
         {"url", base + "/overlay/donate/stats/biggest-month"},
         {"width", 510},
         {"height", 170},
         {"recommendedWidth", 510},
         {"recommendedHeight", 170},
         {"customSize", false}},
        {{"id", "counter-deaths"},
         {"plugin", "counters"},
         {"label", "Счётчик «Смерти»"},
         {"url", base + "/overlay/counter/deaths"},
         {"width", 480},
         {"height", 140},
         {"recommendedWidth", 480},
         {"recommendedHeight", 140},
         {"customSize", false}},
        {{"id", "credits"},
         {"plugin", "credits"},
         {"label", "Титры"},
         {"url", base + "/overlay/credits"},
         {"width", 1920},
         {"height", 1080},
         {"recommendedWidth", 1920},
         {"recommendedHeight", 1080},
         {"customSize", false}},
        {{"id", "achievements"},
         {"plugin", "achievements"},
         {"label", "Достижения"},
         {"url", base + "/overlay/achievements"},
         {"width", 520},
         {"height", 140},
         {"recommendedWidth", 520},
         {"recommendedHeight", 140},
         {"customSize", false}},
        {{"id", "zareriva"},
         {"plugin", "zareriva"},
         {"label", "Dedidaza"},
         {"url", base + "/overlay/zareriva"},
         {"width", 960},
         {"height", 540},
         {"recommendedWidth", 960},
         {"recommendedHeight", 540},
         {"customSize", false}},
        {{"id", "fake-main"},
         {"plugin", "fake"},
         {"label", "Главная"},
         {"url", base + "/overlay/fake"},
         {"width", 1920},
         {"height", 1080},
         {"recommendedWidth", 1920},
         {"recommendedHeight", 1080},
         {"customSize", false}},
        {{"id", "fake-side"},
         {"plugin", "fake"},
         {"label", "Сбоку"},
         {"url", base + "/overlay/fake/side"},
         {"width", 300},
         {"height", 900},
         {"recommendedWidth", 300},
         {"recommendedHeight", 900},
         {"customSize", false}}}},
  };
  EXPECT_EQ(*urls, want);
}

TEST_F(AppTest, SetOverlaySizeChecksStoresAndAnnounces) {
  Start();
  // Each side must lie between 40 and 7680 inclusive. A zero on one side only is still out of
  // range, so 0x500 and 500x0 are rejected.
  const std::string sizeError = "размер должен быть от 40 до 7680 точек по каждой стороне";
  struct Case {
    int w, h;
  };
  for (auto c : {Case{30, 30}, Case{39, 500}, Case{7681, 500}, Case{0, 500}, Case{500, 0}})
    EXPECT_EQ(ErrorOf("SetOverlaySize", {"fake-main", c.w, c.h}), sizeError) << c.w << "x" << c.h;
  // An unknown page ID is refused separately from a size error.
  EXPECT_EQ(ErrorOf("SetOverlaySize", {"missing", 100, 100}), "оверлей \"missing\" не найден");
  // Rejected sizes are not announced to the front end.
  EXPECT_TRUE(ui_->Of("overlay:size").empty());

  // The boundary values 40 and 7680 are both accepted.
  ASSERT_TRUE(Call("SetOverlaySize", {"fake-side", 40, 7680}));
  ASSERT_TRUE(Call("SetOverlaySize", {"fake-main", 1280, 720}));
  // The file is indented by two spaces and ends with a newline. "fake-main" comes first even
  // though "fake-side" was set first, so the keys come out sorted.
  EXPECT_EQ(platform::ReadFile(paths_.OverlaySizesJSON).value(),
            "{\n  \"fake-main\": {\n    \"width\": 1280,\n    \"height\": 720\n  },\n"
            "  \"fake-side\": {\n    \"width\": 40,\n    \"height\": 7680\n  }\n}\n");
  auto pageOf = [this](std::string_view id) {
    ordered_json urls = *Call("GetOverlayURLs");
    for (const auto& p : urls["pages"])
      if (p["id"] == id) return p;
    return ordered_json();
  };
  auto page = pageOf("fake-main");
  EXPECT_EQ(page["width"], 1280);
  EXPECT_EQ(page["recommendedWidth"], 1920);
  // With an override, width holds the chosen size, recommendedWidth keeps the page's own 1920, and
  // customSize becomes true.
  EXPECT_EQ(page["customSize"], true);

  // A size of 0x0 is not an error. It clears the override, and the page goes back to its
  // recommended size.
  ASSERT_TRUE(Call("SetOverlaySize", {"fake-main", 0, 0}));
  page = pageOf("fake-main");
  EXPECT_EQ(page["width"], 1920);
  EXPECT_EQ(page["customSize"], false);
  auto sent = ui_->Of("overlay:size");
  // Three announcements: the side page, the main override, and the reset, which is sent with
  // zeros.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[1], json({{"id", "fake-main"}, {"width", 1280}, {"height", 720}}));
  EXPECT_EQ(sent[2], json({{"id", "fake-main"}, {"width", 0}, {"height", 0}}));

  // The overrides survive a restart.
  app_.reset();
  Start();
  EXPECT_EQ(pageOf("fake-side")["width"], 40);
}

TEST(OverlaySizesTest, BrokenFileIsAnEmptySetAndIsRewritten) {
  qelm::testing::TempDir dir;
  std::string path = dir / "config/overlay-sizes.json";
  ASSERT_TRUE(platform::MkdirAll(dir / "config"));
  ASSERT_TRUE(platform::WriteFile(path, "{not json"));
  OverlaySizes sizes(path);
  EXPECT_FALSE(sizes.get("a"));
  // A zero side means removal. Removing a name that is not there still succeeds, and the broken
  // file is rewritten as an empty object.
  ASSERT_TRUE(sizes.set("b", {100, 0}));  // a side of 0 removes, nothing to remove
  EXPECT_EQ(platform::ReadFile(path).value(), "{}\n");
  // An entry with a zero side is dropped on reading, while a complete entry is read back as it was
  // written.
  ASSERT_TRUE(platform::WriteFile(path, R"({"a":{"width":10,"height":0},"b":{"width":5,"height":6}})"));
  OverlaySizes reread(path);
  EXPECT_FALSE(reread.get("a"));
  EXPECT_EQ(reread.get("b"), (core::Size{5, 6}));
  // The rewritten file has mode 0644.
  EXPECT_EQ(platform::FileMode(path).value(), 0644u);
}

}  // namespace
}  // namespace qelm::app

namespace qelm::app {
namespace {

TEST_F(AppTest, ChatStateAndModeratorGrantGoThroughTheBus) {
  Start();
  auto state = Call("GetChatState");
  ASSERT_TRUE(state) << state.error().Message();
  // No chat connection is set up in these tests, so the transport is "none" and the channel is not
  // live.
  EXPECT_EQ((*state)["transport"], "none");
  EXPECT_EQ((*state)["live"], false);
  EXPECT_TRUE((*state)["chatters"].is_array());
  // Making the bot a moderator goes through the gateway only.
  EXPECT_EQ(ErrorOf("GrantBotModerator"), "подключите канал через сервис бота");
  app_->shutdown();
}

}  // namespace
}  // namespace qelm::app
