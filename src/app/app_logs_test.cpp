// The build information and the support copy of the logs, through the
// operation table, before and after start-up.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "app/app.h"
#include "app/ops.h"
#include "applog/log.h"
#include "applog/logops.h"
#include "buildinfo/buildinfo.h"
#include "config/app_config.h"
#include "config/paths.h"
#include "core/json.h"
#include "core/hub.h"
#include "platform/platform.h"
#include "testing/support.h"

namespace qelm::app {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

class NoEvents : public core::UIEmitter {
 public:
  void Emit(std::string_view, const json&) override {}
};

class AppLogsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home.SetConfigHome();
    paths = config::PathsUnder(home / "Korvalis");
    ASSERT_TRUE(platform::MkdirAll(paths.ConfigDir));
    ASSERT_TRUE(platform::WriteFile(paths.AppJSON, json{{"httpPort", qelm::testing::FreePort()}}.dump()));
    // No display: the clipboard is out of reach, whatever the session has.
    if (const char* d = std::getenv("DISPLAY")) display = d;
    ::unsetenv("DISPLAY");
  }
  void TearDown() override {
    if (display) ::setenv("DISPLAY", display->c_str(), 1);
  }
  Result<ordered_json> Call(std::string_view op) { return Ops::Table().Invoke(app, op, json::array()); }

  qelm::testing::TempDir home;
  config::Paths paths;
  std::optional<std::string> display;
  App app;
};

TEST_F(AppLogsTest, BuildInfoAnswersBeforeStartUp) {
  auto info = Call("GetBuildInfo");
  ASSERT_TRUE(info) << info.error().Message();
  auto build = buildinfo::GetBuildInfo();
  ASSERT_FALSE(build.version.empty());
  EXPECT_EQ(info->dump(), buildinfo::ToJSON(build).dump());
  std::vector<std::string> keys;
  for (const auto& [k, v] : info->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "commit", "builtAt", "dirty", "development"}));
}

TEST_F(AppLogsTest, CopyLogsWritesTheSupportFileAndFallsBackToText) {
  std::string file = platform::Join(paths.Root, "logs", "qelm-logs.txt");
  std::string header = "QELM " + buildinfo::GetBuildInfo().version + " (commit ";

  // Before start-up there is no window to take the text.
  auto early = Call("CopyLogs");
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().Message(), "буфер обмена недоступен");
  auto text = platform::ReadFile(file);
  ASSERT_TRUE(text) << text.error().Message();
  EXPECT_THAT(*text, StartsWith(header));

  // With a window the text is offered too; here the clipboard itself is
  // missing, and the front end reads why in the user's language.
  ASSERT_TRUE(platform::Remove(file));
  app.startup({.events = std::make_shared<NoEvents>(), .logError = [](std::string_view) {}, .ctx = {}});
  ASSERT_TRUE(app.requireReady());
  auto late = Call("CopyLogs");
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().Message(), "буфер обмена недоступен");
  text = platform::ReadFile(file);
  ASSERT_TRUE(text);
  EXPECT_THAT(*text, StartsWith(header));
}

// Settings with every secret app.json holds set to a value no pattern would
// know for a secret, and those secrets by their member names.
config::AppConfig WithEverySecret() {
  config::AppConfig c;
  c.TwitchChannel = "streamer";
  c.HTTPPort = qelm::testing::FreePort();
  c.TwitchOAuth = "hushTwitchUser0aa";
  c.TwitchUserRefresh = "hushTwitchUserRefresh1bb";
  c.TwitchBotOAuth = "hushTwitchBot2cc";
  c.TwitchBotRefresh = "hushTwitchBotRefresh3dd";
  c.GatewayToken = "hushGateway4ee";
  c.DockKey = "hushDock5ff";
  c.Donations.DonationAlerts.AccessToken = "hushAlerts6gg";
  c.Donations.DonatePay.Token = "hushPay7hh";
  c.Donations.DonateX.Token = "hushX8ii";
  c.OBS.Password = "hushObs9jj";
  return c;
}
const std::vector<std::pair<std::string, std::string>> kSecrets = {
    {"twitchOAuth", "hushTwitchUser0aa"},      {"twitchUserRefresh", "hushTwitchUserRefresh1bb"},
    {"twitchBotOAuth", "hushTwitchBot2cc"},    {"twitchBotRefresh", "hushTwitchBotRefresh3dd"},
    {"gatewayToken", "hushGateway4ee"},        {"dockKey", "hushDock5ff"},
    {"accessToken", "hushAlerts6gg"},          {"token", "hushPay7hh"},
    {"token", "hushX8ii"},                     {"password", "hushObs9jj"},
};

TEST(SettingsSecrets, EverySecretOfAppJSONIsKnownToTheLogByName) {
  std::string text = EncodeJSON(config::ToJSON(WithEverySecret()));
  for (const auto& [name, value] : kSecrets) {
    ASSERT_THAT(text, HasSubstr("\"" + name + "\":\"" + value + "\"")) << "the file holds " << name;
    EXPECT_TRUE(applog::SecretKey(name)) << name;
  }
  // The settings text as an attribute, inside an error text, and quoted
  // once more inside a JSON answer: every secret goes, ordinary values stay.
  std::string quoted = EncodeJSON(json(text));
  for (const auto& form : {text, quoted}) {
    std::string out = applog::Redact(form);
    for (const auto& [name, value] : kSecrets) EXPECT_THAT(out, Not(HasSubstr(value))) << name << " in " << form;
    EXPECT_THAT(out, HasSubstr("streamer"));
  }
  // The other settings files' secrets (donate.json's speech key).
  for (const char* name : {"yandexKey"}) {
    EXPECT_TRUE(applog::SecretKey(name)) << name;
    EXPECT_EQ(applog::Redact(std::string("{\"") + name + "\":\"hushY\"}"), std::string("{\"") + name + "\":\"[скрыто]\"}");
  }
  for (const char* plain : {"twitchChannel", "twitchUser", "twitchClientId", "twitchUserExpiresAt", "httpPort",
                            "enabledPlugins", "gatewayUrl", "account", "host", "port"})
    EXPECT_FALSE(applog::SecretKey(plain)) << plain;
}

// A settings file cut short inside a secret (a full disk, a crash while it
// was written) fails to load: what the failure says reaches qelm.log and the
// support copy, and neither may hold any part of the secret.
TEST_F(AppLogsTest, AppJSONCutInsideASecretLeavesItOutOfTheLogs) {
  std::string full = EncodeJSON(config::ToJSON(WithEverySecret()), {.indent = 2});
  for (const auto& [name, value] : kSecrets) {
    SCOPED_TRACE(name + " " + value);
    std::string logs = platform::Join(paths.Root, "logs");
    (void)platform::RemoveAll(logs);
    size_t at = full.find("\"" + value + "\"");
    ASSERT_NE(at, std::string::npos);
    std::string cut = full.substr(0, at + 1 + value.size() / 2 + 1);
    ASSERT_TRUE(platform::WriteFile(paths.AppJSON, cut));
    {
      auto close = applog::SetupLogging(paths.Root);
      App failing;
      std::string shown;
      failing.startup({.events = std::make_shared<NoEvents>(),
                       .logError = [&shown](std::string_view m) {
                         shown = m;
                         applog::Error(m);
                       },
                       .ctx = {}});
      EXPECT_FALSE(failing.requireReady());
      EXPECT_THAT(shown, HasSubstr(paths.AppJSON)) << "the failure names the file";
      EXPECT_THAT(shown, HasSubstr("line ")) << "and where it broke";
      failing.shutdown();
      close();
    }
    EXPECT_EQ(platform::ReadFile(paths.AppJSON).value_or(""), cut) << "the damaged file stays as it was";
    auto log = platform::ReadFile(platform::Join(logs, "qelm.log"));
    ASSERT_TRUE(log);
    EXPECT_THAT(*log, HasSubstr("load app config"));
    (void)Call("CopyLogs");
    auto support = platform::ReadFile(platform::Join(logs, "qelm-logs.txt"));
    ASSERT_TRUE(support);
    EXPECT_THAT(*support, HasSubstr("load app config"));
    for (const auto& [other, secret] : kSecrets) {
      std::string piece = secret.substr(0, secret.size() / 2);
      EXPECT_THAT(*log, Not(HasSubstr(piece))) << other;
      EXPECT_THAT(*support, Not(HasSubstr(piece))) << other;
    }
  }
}

}  // namespace
}  // namespace qelm::app
