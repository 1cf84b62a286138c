// The achievements plugin's place in start-up: built at step 19 over the
// hub, the chat bus and the database, with the open stream of the donation
// statistics, the gacha rarities, collections and free pulls, the donation
// goal of the alerts, and the channel and ignored logins of the main and
// chat settings, each read at every use through the other feature's slot.
// The registry stops it at shut-down with every plugin, and a gateway
// sign-in restarts it with the other plugins that hold the bus.
#include <algorithm>
#include <optional>

#include "app/app.h"
#include "app/feature.h"
#include "server/server.h"
#include "config/app_config.h"
#include "config/paths.h"
#include "donations/service.h"
#include "donstats/service.h"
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
  w.Put(svc);
  w.AddPlugin(svc);
  return {};
}
const StartupRegistration kAchievementsStep({19}, "achievements", createAchievements);
// It reads chat through the bus, so a new gateway link restarts it.
const BusPluginRegistration kAchievementsHoldTheBus({.name = "achievements"});

}  // namespace

}  // namespace qelm::app
