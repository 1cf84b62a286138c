#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/app_config.h"
#include "config/defaults.h"
#include "config/paths.h"
#include "core/json.h"
#include "platform/platform.h"
#include "testing/support.h"

namespace qelm::config {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

std::string Read(const std::string& path) { return platform::ReadFile(path).value(); }

TEST(AppConfigTest, EmbeddedDefaultBytes) {
  std::string want = std::string("{\n    \"twitchChannel\": \"\",\n    \"twitchUser\": \"\",\n    \"twitchOAuth\": \"\",\n") +
                     "    \"twitchClientId\": \"\",\n    \"gatewayUrl\": \"" + std::string(DefaultGatewayURL()) +
                     "\",\n    \"httpPort\": 8080\n}";
  EXPECT_EQ(ReadDefault("defaults/app.json").value(), want);
}

TEST(AppConfigTest, MissingFileIsCreatedFromDefaultAndLoaded) {
  qelm::testing::TempDir tmp;
  std::string path = tmp / "app.json";
  auto cfg = LoadAppConfig(path);
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_EQ(Read(path), ReadDefault("defaults/app.json").value());
  EXPECT_EQ(platform::FileMode(path).value(), 0600u);
  EXPECT_EQ(cfg->HTTPPort, 8080);
  EXPECT_EQ(cfg->GatewayURL, DefaultGatewayURL());
  EXPECT_TRUE(cfg->EnabledPlugins.empty());

  auto again = LoadAppConfig(path);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *cfg);
  EXPECT_EQ(Read(path), ReadDefault("defaults/app.json").value());
}

TEST(AppConfigTest, LoadAppliesDefaults) {
  struct Case {
    std::string file;
    int port;
    std::string gateway;  // "*" is the built-in address
    std::vector<std::string> plugins;
  } cases[] = {
      {R"({"httpPort": 0})", 8080, "*", {}},
      {R"({"httpPort": -1})", 8080, "*", {}},
      {R"({"httpPort": 65536})", 8080, "*", {}},
      {R"({"httpPort": 99999999999})", 8080, "*", {}},
      {R"({"httpPort": 1})", 1, "*", {}},
      {R"({"httpPort": 65535, "gatewayUrl": "   "})", 65535, "*", {}},
      {R"({"httpPort": 9000, "gatewayUrl": "  https://gw.test  "})", 9000, "  https://gw.test  ", {}},
      {R"({"enabledPlugins": ["chat", "announce", "gacha"], "somethingNew": {"x": 1}})",
       8080, "*", {"chat", "schedule", "gacha"}},
      {"null", 8080, "*", {}},
  };
  qelm::testing::TempDir tmp;
  std::string path = tmp / "app.json";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    ASSERT_TRUE(platform::WriteFile(path, c.file));
    auto cfg = LoadAppConfig(path);
    ASSERT_TRUE(cfg) << cfg.error().Message();
    EXPECT_EQ(cfg->HTTPPort, c.port);
    EXPECT_EQ(cfg->GatewayURL, c.gateway == "*" ? std::string(DefaultGatewayURL()) : c.gateway);
    EXPECT_EQ(cfg->EnabledPlugins, c.plugins);
    EXPECT_EQ(Read(path), c.file) << "loading never writes back";
  }
}

TEST(AppConfigTest, LoadErrors) {
  struct Case {
    std::string file;
    std::string wantSuffix;  // after "parse <path>: "
  } cases[] = {
      {"{", ""},
      {"", ""},
      {"[]", "expected object, got array"},
      {R"({"httpPort": "8080"})", "httpPort: expected integer, got string"},
      {R"({"httpPort": 80.5})", "httpPort: expected integer, got number"},
      {R"({"enabledPlugins": ["chat", 3]})", "enabledPlugins: expected list of strings, got array"},
      {R"({"donations": {"donatePay": {"token": 5}}})", "donations.donatePay.token: expected string, got number"},
      {R"({"obs": []})", "obs: expected object, got array"},
  };
  qelm::testing::TempDir tmp;
  std::string path = tmp / "app.json";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    ASSERT_TRUE(platform::WriteFile(path, c.file));
    auto cfg = LoadAppConfig(path);
    ASSERT_FALSE(cfg);
    EXPECT_THAT(cfg.error().Message(), ::testing::StartsWith("parse " + path + ": "));
    if (!c.wantSuffix.empty()) {
      EXPECT_THAT(cfg.error().Message(), ::testing::EndsWith(c.wantSuffix));
    }
  }
  // A folder where the file should be is a read failure, passed up unchanged.
  ASSERT_TRUE(platform::MkdirAll(tmp / "dir.json"));
  auto cfg = LoadAppConfig(tmp / "dir.json");
  ASSERT_FALSE(cfg);
  EXPECT_THAT(cfg.error().Message(), ::testing::Not(HasSubstr("parse ")));
}

TEST(AppConfigTest, SaveWritesKeysInOrderAndOmitsEmpty) {
  qelm::testing::TempDir tmp;
  std::string path = tmp / "app.json";
  ASSERT_TRUE(platform::WriteFile(path, "{}", 0644));

  AppConfig empty;
  ASSERT_TRUE(SaveAppConfig(path, empty));
  EXPECT_EQ(Read(path), R"({
  "twitchChannel": "",
  "twitchUser": "",
  "twitchOAuth": "",
  "httpPort": 0,
  "donations": {
    "donationAlerts": {
      "enabled": false
    },
    "donatePay": {
      "enabled": false
    },
    "donateX": {
      "enabled": false
    }
  },
  "obs": {}
}
)");
  EXPECT_EQ(platform::FileMode(path).value(), 0600u) << "an existing file is brought to owner-only";

  AppConfig full{"chan", "user", "oauth", "cid", "uid", "uref", "2026-01-02T03:04:05Z", "bot", "bid", "boauth",
                 "bref", "2026-02-03T04:05:06Z", "https://gw", "gtok", 8081, {"chat", "gacha"}, true, true, true,
                 true, {{true, "dacid", "datok", "2026-03-04T05:06:07Z", "daacc"}, {true, "dptok", "dpacc"},
                        {true, "dxtok", "dxacc"}},
                 {"127.0.0.1", 4455, "pw"}, "dock<&>"};
  ASSERT_TRUE(SaveAppConfig(path, full));
  std::string text = Read(path);
  auto parsed = ParseOrderedJSON(text).value();
  std::vector<std::string> keys;
  for (auto it = parsed.begin(); it != parsed.end(); ++it) keys.push_back(it.key());
  EXPECT_THAT(keys, ElementsAre("twitchChannel", "twitchUser", "twitchOAuth", "twitchClientId", "twitchUserId",
                                "twitchUserRefresh", "twitchUserExpiresAt", "twitchBotUser", "twitchBotUserId",
                                "twitchBotOAuth", "twitchBotRefresh", "twitchBotExpiresAt", "gatewayUrl",
                                "gatewayToken", "httpPort", "enabledPlugins", "gachaSiteHidden",
                                "achievementsSiteHidden", "autostart", "startMinimized", "donations", "obs",
                                "dockKey"));
  EXPECT_EQ(parsed["donations"]["donationAlerts"].dump(),
            R"({"enabled":true,"clientId":"dacid","accessToken":"datok","expiresAt":"2026-03-04T05:06:07Z","account":"daacc"})");
  EXPECT_EQ(parsed["obs"].dump(), R"({"host":"127.0.0.1","port":4455,"password":"pw"})");
  EXPECT_THAT(text, HasSubstr(R"("dockKey": "dock\u003c\u0026\u003e")"));
  EXPECT_TRUE(text.ends_with("}\n"));

  auto back = LoadAppConfig(path);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, full);
}

TEST(AppConfigTest, PluginsAndGateway) {
  struct Case {
    std::vector<std::string> start;
    std::string name;
    bool on;
    std::vector<std::string> want;
  } cases[] = {
      {{"chat", "gacha", "chat"}, "chat", false, {"gacha"}},
      {{"chat"}, "chat", false, {}},
      {{"chat"}, "chat", true, {"chat"}},
      {{"chat"}, "gacha", true, {"chat", "gacha"}},
      {{"chat"}, "", true, {"chat"}},
      {{"chat"}, "Chat", false, {"chat"}},
  };
  for (const auto& c : cases) {
    AppConfig cfg;
    cfg.EnabledPlugins = c.start;
    cfg.SetPluginEnabled(c.name, c.on);
    EXPECT_EQ(cfg.EnabledPlugins, c.want) << c.name << " " << c.on;
    EXPECT_EQ(cfg.PluginEnabled(c.name), c.on && !c.name.empty());
  }
  AppConfig cfg;
  cfg.EnabledPlugins = {"chat"};
  cfg.SetPluginEnabled("chat", false);
  EXPECT_FALSE(ToJSON(cfg).contains("enabledPlugins"));

  struct GW {
    std::string url, token;
    bool want;
  } gws[] = {{"https://gw", "t", true}, {"https://gw", " \t", false}, {" ", "t", false}, {"", "", false}};
  for (const auto& g : gws) {
    AppConfig c;
    c.GatewayURL = g.url;
    c.GatewayToken = g.token;
    EXPECT_EQ(c.GatewayConfigured(), g.want) << Quote(g.url) << " " << Quote(g.token);
  }
}

TEST(PathsTest, ResolveAndEnsureLayout) {
  qelm::testing::TempDir tmp;
  tmp.SetConfigHome();
  auto p = Resolve();
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(p->Root, tmp / "Korvalis");
  EXPECT_EQ(p->AppJSON, tmp / "Korvalis/config/app.json");
  EXPECT_EQ(p->GoalOverlaysDir, tmp / "Korvalis/overlays/goal");
  EXPECT_EQ(p->DBFile, tmp / "Korvalis/data/app.db");
  EXPECT_FALSE(platform::Exists(p->Root).value()) << "Resolve creates nothing";

  ASSERT_TRUE(p->EnsureLayout());
  for (const auto& d : {p->ConfigDir, p->DataDir, p->MediaDir, p->ChatOverlaysDir, p->GachaOverlaysDir}) {
    EXPECT_TRUE(platform::IsDir(d).value()) << d;
    EXPECT_EQ(platform::FileMode(d).value(), 0755u) << d;
  }
  EXPECT_FALSE(platform::Exists(p->FontsDir).value());
  EXPECT_FALSE(platform::Exists(p->TTSDir).value());

  // A file in the way of one folder stops the walk there.
  Paths q = PathsUnder(tmp / "other");
  ASSERT_TRUE(platform::MkdirAll(q.Root));
  ASSERT_TRUE(platform::WriteFile(q.DataDir, "x"));
  EXPECT_FALSE(q.EnsureLayout());
  EXPECT_TRUE(platform::IsDir(q.ConfigDir).value());
  EXPECT_FALSE(platform::Exists(q.MediaDir).value());
}

}  // namespace
}  // namespace qelm::config
