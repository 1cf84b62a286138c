// The achievements plugin's place in start-up: built at step 19 over the
// hub, the chat bus and the database, with the open stream of the donation
// statistics, the gacha rarities, collections and free pulls, the donation
// goal of the alerts, and the channel and ignored logins of the main and
// chat settings, each read at every use through the other feature's slot.
// The registry stops it at shut-down with every plugin, and a gateway
// sign-in restarts it with the other plugins that hold the bus.
#include <algorithm>
#include <optional>
#include <utility>

#include "app/app.h"
#include "app/feature.h"
#include "app/ops.h"
#include "core/text.h"
#include "desktop/file_dialog.h"
#include "server/server.h"
#include "config/app_config.h"
#include "config/paths.h"
#include "donations/service.h"
#include "donstats/service.h"
#include "services/achievements/page.h"
#include "services/achievements/service.h"
#include "services/chat/service.h"
#include "services/donate/service.h"
#include "services/gacha/service.h"

namespace qelm::app {

namespace {

// The statistics' open stream, for as long as the statistics exist.
class StatsStream : public achievements::StreamStats {
 public:
  explicit StatsStream(std::weak_ptr<donstats::Service> stats) : stats_(std::move(stats)) {}
  std::pair<storage::StreamRow, bool> CurrentStream() override {
    auto s = stats_.lock();
    if (!s) return {{}, false};
    return s->CurrentStream();
  }

 private:
  std::weak_ptr<donstats::Service> stats_;
};

// The gacha settings, or none when the plugin is not built or its settings
// cannot be read (the sources then answer empty).
std::optional<gacha::FileConfig> gachaConfig(const std::weak_ptr<gacha::Service>& weak) {
  auto g = weak.lock();
  if (!g) return std::nullopt;
  auto cfg = g->loadConfig();
  if (!cfg) return std::nullopt;
  return std::move(*cfg);
}

void gachaSources(achievements::Sources& src, std::weak_ptr<gacha::Service> weak) {
  src.Rarities = [weak] {
    std::vector<achievements::RarityRef> out;
    if (auto cfg = gachaConfig(weak))
      for (const auto& r : cfg->Rarities) out.push_back({r.ID, r.Name, r.Order});
    return out;
  };
  src.Collections = [weak] {
    std::map<std::string, std::vector<std::string>> out;
    if (auto cfg = gachaConfig(weak))
      for (const auto& c : cfg->Collections) {
        auto& items = out[c.ID];
        for (const auto& it : c.Items) items.push_back(it.ID);
      }
    return out;
  };
  src.CollectionNames = [weak] {
    std::map<std::string, std::string> out;
    if (auto cfg = gachaConfig(weak))
      for (const auto& c : cfg->Collections) out[c.ID] = c.Name;
    return out;
  };
  src.GrantSpins = [weak](const std::string& userID, const std::string& collection, int64_t count) -> Status {
    auto g = weak.lock();
    if (!g) return Fail("gacha is not built");
    return g->Spin(collection, userID, count).second;
  };
}

// Step 19.
Status createAchievements(Startup& w) {
  App* app = &w.app;
  achievements::Sources src;
  src.DB = w.db;
  if (auto stats = w.Find<donstats::Service>()) src.Stats = std::make_shared<StatsStream>(stats);
  gachaSources(src, w.Find<gacha::Service>());
  std::weak_ptr<donate::Service> alerts = w.Find<donate::Service>();
  src.Goal = [alerts] {
    achievements::GoalProgress out;
    if (auto a = alerts.lock()) {
      auto g = a->GetGoalState();
      out = {g.Current, g.Target, g.Active && g.Target > 0};
    }
    return out;
  };
  src.Channel = [app] { return app->currentConfig().TwitchChannel; };
  std::weak_ptr<chatsvc::Service> chat = w.Find<chatsvc::Service>();
  src.Ignored = [app, chat] {
    std::vector<std::string> out = {app->currentConfig().TwitchBotUser};
    auto c = chat.lock();
    auto cfg = c ? c->loadConfig() : Result<chatsvc::FileConfig>(Fail("chat is not built"));
    if (cfg)
      for (auto& key : achievements::SplitLogins(cfg->Overlay.Behavior.IgnoredUsers)) out.push_back(std::move(key));
    return out;
  };

  auto svc = achievements::Service::New(core::SinkOf(w.hub), chat::PluginBusOf(w.bus),
                                        w.paths->AchievementsJSON, w.paths->AchievementsDir, std::move(src));
  if (auto intake = w.Find<donations::Service>()) svc->SetDonations(intake);
  svc->SetGateway([app] {
    auto cfg = app->currentConfig();
    return std::make_pair(cfg.GatewayURL, cfg.GatewayToken);
  });
  svc->SetSiteHidden([app] {
    auto cfg = app->currentConfig();
    const auto& on = cfg.EnabledPlugins;
    return cfg.AchievementsSiteHidden || std::find(on.begin(), on.end(), "achievements") == on.end();
  });
  // Its popup pages take only achievement events.
  w.server->AddPageKind("achievements", {.events = {"achievement:"}});
  // The popup page: that path, and its files, settings and icons below it.
  w.server->Mount("/overlay/achievements", svc->Handler());
  w.server->Mount("/overlay/achievements/", svc->Handler());
  w.Put(svc);
  w.AddPlugin(svc);
  return {};
}
const StartupRegistration kAchievementsStep({19}, "achievements", createAchievements);
// It reads chat through the bus, so a new gateway link restarts it.
const BusPluginRegistration kAchievementsHoldTheBus({.name = "achievements"});

// The screen's check of the popup's look: one card on the OBS page,
// nothing granted.
Status TestAchievementPopup(App& app, std::string achievementID) {
  if (auto st = app.requireReady(); !st) return st;
  auto svc = app.service<achievements::Service>();
  if (!svc) return Fail("achievements is not built");
  return svc->TestPopup(achievementID);
}
const OpsRegistration kAchievementsPopupOps([](Ops& ops) { ops.Add("TestAchievementPopup", &TestAchievementPopup); });

// ---- publishing to the gateway's site ----

// Step 29 (after the gacha's publishing): the loop runs from here to
// shut-down step 7, whether or not the plugin runs.
Status startAchievementsCloud(Startup& w) {
  if (auto svc = w.Find<achievements::Service>()) svc->StartCloudSync();
  return {};
}
const StartupRegistration kAchievementsCloudStep({29, 1}, "achievements cloud", startAchievementsCloud);

void stopAchievementsCloud(App& app) {
  if (auto svc = app.service<achievements::Service>()) svc->StopCloudSync();
}
const ShutdownRegistration kAchievementsCloudStop({7, 1}, "achievements cloud", stopAchievementsCloud);

// The site hides the achievements while the plugin is off.
const PluginSwitchRegistration kAchievementsSwitch("achievements", [](App& app) {
  if (auto svc = app.service<achievements::Service>()) svc->RequestCloudSync();
});

// ---- bound operations ----

// The two fixed catalogues the screen needs before anything else: they
// answer during start-up too.
std::vector<achievements::Metric> GetAchievementMetrics(App&) { return achievements::Metrics; }
std::vector<std::string> GetAchievementIcons(App&) { return achievements::BuiltinIcons; }

Result<achievements::FileConfig> GetAchievementsConfig(App& app) {
  if (auto st = app.requireReady(); !st) return Fail(st.error());
  return app.service<achievements::Service>()->GetConfig();
}

Status SaveAchievementsConfig(App& app, achievements::FileConfig cfg) {
  if (auto st = app.requireReady(); !st) return st;
  return app.service<achievements::Service>()->SaveConfig(std::move(cfg));
}

Result<bool> GetAchievementsSiteVisible(App& app) {
  if (auto st = app.requireReady(); !st) return Fail(st.error());
  return !app.currentConfig().AchievementsSiteHidden;
}

// A flag that app.json did not take is not kept: the screen would show a
// choice that the next start forgets.
Status SetAchievementsSiteVisible(App& app, bool visible) {
  if (auto st = app.requireReady(); !st) return st;
  bool before = false;
  auto st = app.updateConfig([&](config::AppConfig& c) -> Status {
    before = c.AchievementsSiteHidden;
    c.AchievementsSiteHidden = !visible;
    return {};
  });
  if (!st) {
    // Back in memory only where no later call changed it meanwhile; the
    // file keeps what it had, or is written again with the old flag.
    (void)app.updateConfig([&](config::AppConfig& c) -> Status {
      if (c.AchievementsSiteHidden != !visible) return Fail("changed meanwhile");
      c.AchievementsSiteHidden = before;
      return {};
    });
    return st;
  }
  app.service<achievements::Service>()->RequestCloudSync();
  return {};
}

Result<achievements::CloudStatus> GetAchievementsCloudStatus(App& app) {
  if (auto st = app.requireReady(); !st) return Fail(st.error());
  return app.service<achievements::Service>()->CloudStatus();
}

std::pair<achievements::CloudStatus, Status> SyncAchievementsCloud(App& app) {
  if (auto st = app.requireReady(); !st) return {{}, st};
  return app.service<achievements::Service>()->SyncCloudNow();
}

const OpsRegistration kAchievementsOps([](Ops& ops) {
  ops.Add("GetAchievementIcons", &GetAchievementIcons);
  ops.Add("GetAchievementMetrics", &GetAchievementMetrics);
  ops.Add("GetAchievementsCloudStatus", &GetAchievementsCloudStatus);
  ops.Add("GetAchievementsConfig", &GetAchievementsConfig);
  ops.Add("GetAchievementsSiteVisible", &GetAchievementsSiteVisible);
  ops.Add("SaveAchievementsConfig", &SaveAchievementsConfig);
  ops.Add("SetAchievementsSiteVisible", &SetAchievementsSiteVisible);
  ops.Add("SyncAchievementsCloud", &SyncAchievementsCloud);
});

// The picture for a new icon: a path, or "" when the dialog was closed.
Result<std::string> chooseAchievementPicture(App& app) {
  desktop::OpenFileFn ask = app.window().openFile;
  if (!ask) return Fail("file dialogs are not available");
  auto path = ask({.title = "Выберите картинку достижения",
                   .filters = {{"Картинка (png, jpg, gif, webp)", "*.png;*.jpg;*.jpeg;*.gif;*.webp"}}});
  if (!path) return Fail(path.error());
  if (TrimUnicodeSpace(*path).empty()) return std::string();
  return path;
}

// The panel's queries and the icon import.
Result<std::vector<achievements::Collection>> GetAchievementCollections(App& app) {
  if (auto st = app.requireReady(); !st) return Fail(st.error());
  return app.service<achievements::Service>()->Collections();
}

Result<achievements::Overview> GetAchievementsOverview(App& app) {
  if (auto st = app.requireReady(); !st) return Fail(st.error());
  return app.service<achievements::Service>()->Overview();
}

Result<std::vector<storage::AchViewerSearch>> SearchAchievementViewers(App& app, std::string text) {
  if (auto st = app.requireReady(); !st) return Fail(st.error());
  return app.service<achievements::Service>()->SearchViewers(text);
}

Result<achievements::Profile> GetAchievementProfile(App& app, std::string subject) {
  if (auto st = app.requireReady(); !st) return Fail(st.error());
  return app.service<achievements::Service>()->Profile(subject);
}

Result<achievements::Profile> GetStreamerAchievementProfile(App& app) {
  if (auto st = app.requireReady(); !st) return Fail(st.error());
  return app.service<achievements::Service>()->Profile("#streamer");
}

Result<achievements::Icon> ImportAchievementIcon(App& app) {
  if (auto st = app.requireReady(); !st) return Fail(st.error());
  auto path = chooseAchievementPicture(app);
  if (!path) return Fail(path.error());
  if (path->empty()) return achievements::Icon{};  // closed without a choice: nothing changes
  return app.service<achievements::Service>()->ImportIcon(*path);
}

// The recount from history, asked for from the screen.
Result<achievements::RecountResult> RecountAchievements(App& app) {
  if (auto st = app.requireReady(); !st) return Fail(st.error());
  return app.service<achievements::Service>()->Recount();
}

const OpsRegistration kAchievementsPanelOps([](Ops& ops) {
  ops.Add("RecountAchievements", &RecountAchievements);
  ops.Add("GetAchievementCollections", &GetAchievementCollections);
  ops.Add("GetAchievementsOverview", &GetAchievementsOverview);
  ops.Add("SearchAchievementViewers", &SearchAchievementViewers);
  ops.Add("GetAchievementProfile", &GetAchievementProfile);
  ops.Add("GetStreamerAchievementProfile", &GetStreamerAchievementProfile);
  ops.Add("ImportAchievementIcon", &ImportAchievementIcon);
});

}  // namespace

}  // namespace qelm::app
