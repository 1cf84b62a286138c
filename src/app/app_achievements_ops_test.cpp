// The achievements operations through the operation table, in process:
// which answer before start-up ends, the site flag in app.json, and the
// publishing to the gateway peer as the program wires it (the gateway and
// the site-hidden adapters over the main settings).
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <sstream>
#include <string>

#include "app/app.h"
#include "app/ops.h"
#include "app/ops_test_support.h"
#include "app/ui_test_support.h"
#include "config/app_config.h"
#include "config/paths.h"
#include "desktop/file_dialog.h"
#include "platform/platform.h"
#include "services/achievements/catalog.h"
#include "storage/ach_store.h"
#include "storage/db.h"
#include "testing/support.h"

namespace qelm::app {
namespace {

using namespace std::chrono_literals;

const std::set<std::string> kAchievementOps = {
    "GetAchievementsConfig",      "SaveAchievementsConfig",      "GetAchievementMetrics",
    "GetAchievementIcons",        "GetAchievementCollections",   "GetAchievementsOverview",
    "SearchAchievementViewers",   "GetAchievementProfile",       "GetStreamerAchievementProfile",
    "RecountAchievements",        "TestAchievementPopup",        "ImportAchievementIcon",
    "GetAchievementsSiteVisible", "SetAchievementsSiteVisible",  "GetAchievementsCloudStatus",
    "SyncAchievementsCloud"};

// Before start-up has published the services only the two fixed catalogues
// answer, in full; every other operation is refused before it runs.
TEST(AppAchievementsReadiness, OnlyMetricsAndIconsAnswerBeforeStartUp) {
  auto seen = test::CallBeforeStartUp("Achievement", {"GetAchievementMetrics", "GetAchievementIcons"},
                                      [](const std::string& name) {
                                        if (name == "SaveAchievementsConfig") return json::array({json::object()});
                                        if (name == "SetAchievementsSiteVisible") return json::array({false});
                                        return test::TextArgs(name);
                                      });
  EXPECT_EQ(seen, kAchievementOps);

  App app;
  auto metrics = Ops::Table().Invoke(app, "GetAchievementMetrics", json::array()).value();
  ASSERT_EQ(metrics.size(), 36u);
  EXPECT_EQ(metrics[0], ordered_json(achievements::Metrics[0]));
  auto icons = Ops::Table().Invoke(app, "GetAchievementIcons", json::array()).value();
  ASSERT_EQ(icons.size(), 72u);
  EXPECT_EQ(icons[71], achievements::BuiltinIcons[71]);
}

class AppAchievementsOps : public test::OpsTest {
 protected:
  json Stored() { return ParseJSON(platform::ReadFile(paths_.AppJSON).value()).value(); }
  // The gateway peer, named in the settings; the plugin enabled or not.
  void Gateway(bool enabled, const std::string& token = "gw-token") {
    if (port_ == 0) ASSERT_TRUE(qelm::testing::StartNodePeer(gw_, "gateway.js", {}, port_));
    ASSERT_TRUE(app_->updateConfig([&](config::AppConfig& c) -> Status {
      c.GatewayURL = "http://127.0.0.1:" + std::to_string(port_);
      c.GatewayToken = token;
      c.SetPluginEnabled("achievements", enabled);
      return {};
    }));
  }
  std::vector<json> Requests(const std::string& method, const std::string& path) {
    std::vector<json> out;
    // Whole lines only: a long body may be read while the peer writes it.
    std::string printed = gw_.Output();
    std::istringstream in(printed.substr(0, printed.rfind('\n') + 1));
    const std::string prefix = "request " + method + " " + path + " ";
    for (std::string line; std::getline(in, line);)
      if (line.starts_with(prefix)) out.push_back(ParseJSON(line.substr(prefix.size())).value_or(json()));
    return out;
  }

  qelm::testing::Process gw_;
  int port_ = 0;
};

TEST_F(AppAchievementsOps, TheSiteFlagLivesInAppJSONOnlyWhileSet) {
  EXPECT_EQ(Call("GetAchievementsSiteVisible").value(), true);
  EXPECT_FALSE(Stored().contains("achievementsSiteHidden"));
  ASSERT_TRUE(Call("SetAchievementsSiteVisible", json::array({false})));
  EXPECT_EQ(Stored()["achievementsSiteHidden"], true);
  EXPECT_EQ(Call("GetAchievementsSiteVisible").value(), false);
  ASSERT_TRUE(Call("SetAchievementsSiteVisible", json::array({true})));
  EXPECT_FALSE(Stored().contains("achievementsSiteHidden"));
  EXPECT_EQ(Call("GetAchievementsSiteVisible").value(), true);
}

// app.json that cannot be replaced (a folder in its place, which even the
// superuser cannot rename a file over): the call fails and the flag stays.
TEST_F(AppAchievementsOps, AnUnwritableAppJSONKeepsTheFlagAsItWas) {
  auto block = [&] {
    ASSERT_TRUE(platform::RemoveAll(paths_.AppJSON));
    ASSERT_TRUE(platform::MkdirAll(paths_.AppJSON + "/in-the-way"));
  };
  // Shown, then hidden while the file could still be written: each change
  // that the file refuses leaves the flag as it was.
  for (bool visible : {false, true}) {
    block();
    auto r = Call("SetAchievementsSiteVisible", json::array({visible}));
    ASSERT_FALSE(r) << "visible " << visible;
    EXPECT_EQ(Call("GetAchievementsSiteVisible").value(), !visible);
    EXPECT_EQ(app_->currentConfig().AchievementsSiteHidden, visible);
    ASSERT_TRUE(platform::RemoveAll(paths_.AppJSON));
    ASSERT_TRUE(Call("SetAchievementsSiteVisible", json::array({visible})));
    EXPECT_EQ(Stored().contains("achievementsSiteHidden"), !visible);
  }
}

TEST_F(AppAchievementsOps, SyncThroughTheRegistrySendsTheCatalogueAndEveryViewer) {
  auto db = app_->db();
  for (int i = 0; i < 450; ++i)
    ASSERT_TRUE(db->TouchAchViewer(std::to_string(500 + i), "v" + std::to_string(i), "", Clock::now(),
                                   achievements::maxMetrics));
  ASSERT_TRUE(db->TouchAchViewer("", "", "Только имя", Clock::now(), achievements::maxMetrics));
  EXPECT_EQ(Call("GetAchievementsCloudStatus").value(), ordered_json::object());

  Gateway(true);
  auto synced = Call("SyncAchievementsCloud");
  ASSERT_TRUE(synced) << synced.error().Message();
  ASSERT_TRUE(synced->contains("lastSyncAt")) << synced->dump();
  EXPECT_EQ(Call("GetAchievementsCloudStatus").value(), *synced);
  auto catalogs = Requests("PUT", "/v1/achievements/catalog");
  ASSERT_EQ(catalogs.size(), 1u);
  EXPECT_FALSE(catalogs[0].contains("hidden"));
  EXPECT_EQ(catalogs[0]["viewers"], 451);
  std::vector<size_t> sizes;
  for (const auto& b : Requests("POST", "/v1/achievements/viewers")) sizes.push_back(b["viewers"].size());
  EXPECT_EQ(sizes, (std::vector<size_t>{200, 200, 50}));

  // Not enabled: the catalogue only, hidden.
  Gateway(false);
  ASSERT_TRUE(Call("SyncAchievementsCloud"));
  catalogs = Requests("PUT", "/v1/achievements/catalog");
  ASSERT_EQ(catalogs.size(), 2u);
  EXPECT_EQ(catalogs[1]["hidden"], true);
  EXPECT_EQ(Requests("POST", "/v1/achievements/viewers").size(), 3u);

  // No token: nothing is sent, the status stays.
  Gateway(true, "");
  auto refused = Call("SyncAchievementsCloud");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "сервер QELM не подключён");
  EXPECT_EQ(Requests("PUT", "/v1/achievements/catalog").size(), 2u);
  EXPECT_TRUE(Call("GetAchievementsCloudStatus").value().contains("lastSyncAt"));
}

// Hiding the site asks for a pass at once, which sends the hidden catalogue.
TEST_F(AppAchievementsOps, HidingTheSitePublishesTheHiddenCatalogue) {
  Gateway(true);
  ASSERT_TRUE(Call("SetAchievementsSiteVisible", json::array({false})));
  ASSERT_TRUE(gw_.WaitForOutput("request PUT /v1/achievements/catalog", 10s));
  ASSERT_TRUE(qelm::testing::Eventually([&] {
    auto c = Requests("PUT", "/v1/achievements/catalog");
    return !c.empty() && c.back().value("hidden", false);
  }));
}

// The dialog of a new icon: its title and one filter; closing it without a
// choice changes nothing.
TEST_F(AppAchievementsOps, ACancelledIconDialogGivesAnEmptyIconAndWritesNothing) {
  for (std::string answer : {"", "  "}) {
    dialog_.Answer(answer);
    auto r = Call("ImportAchievementIcon");
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ((*r)["value"], "");
    EXPECT_EQ((*r)["url"], "");
  }
  auto asked = dialog_.Asked().at(0);
  EXPECT_EQ(asked.title, "Выберите картинку достижения");
  EXPECT_EQ(asked.mode, desktop::FileDialogMode::Open);
  ASSERT_EQ(asked.filters.size(), 1u);
  EXPECT_EQ(asked.filters[0].displayName, "Картинка (png, jpg, gif, webp)");
  EXPECT_EQ(asked.filters[0].pattern, "*.png;*.jpg;*.jpeg;*.gif;*.webp");
  std::error_code ec;
  EXPECT_TRUE(!std::filesystem::exists(paths_.AchievementsDir) || std::filesystem::is_empty(paths_.AchievementsDir, ec));
}

}  // namespace
}  // namespace qelm::app
