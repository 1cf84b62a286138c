// The credits plugin's place in start-up: built at step 18 over the hub,
// the chat bus, credits.json and its asset folder, with the database, the
// donation statistics, the gacha rarities, the channel and the OBS scene
// switch; its page mounted on both of its routes. Once the achievements
// exist (step 19) their hooks and grants are handed over. The registry
// stops it at shut-down with every plugin, and a gateway sign-in restarts
// it with the other plugins that hold the bus.
#include "app/app.h"
#include "app/app_obs.h"
#include "app/feature.h"
#include "config/paths.h"
#include "core/chat/bus.h"
#include "core/chat/plugin_bus.h"
#include "core/hub.h"
#include "donstats/service.h"
#include "server/server.h"
#include "services/achievements/service.h"
#include "services/credits/service.h"
#include "services/gacha/service.h"

namespace qelm::app {

namespace {

// Step 18.
Status createCredits(Startup& w) {
  App* app = &w.app;
  credits::Sources src;
  src.DB = w.db;
  src.Stats = w.Find<donstats::Service>();
  std::weak_ptr<gacha::Service> gacha = w.Find<gacha::Service>();
  src.Rarity = [gacha](std::string_view id) -> std::pair<std::string, int64_t> {
    auto g = gacha.lock();
    if (!g) return {};
    return g->RarityInfo(id);
  };
  src.Channel = [app] { return app->currentConfig().TwitchChannel; };
  auto svc = credits::Service::New(core::SinkOf(w.hub), chat::PluginBusOf(w.bus), w.paths->CreditsJSON,
                                   w.paths->CreditsDir, std::move(src));
  svc->SetSceneSwitcher([app](const std::string& scene) { return switchOBSScene(*app, scene); });
  w.server->Mount("/overlay/credits", svc->Handler());
  w.server->Mount("/overlay/credits/", svc->Handler());
  // Its page takes only credits events.
  w.server->AddPageKind("credits", {.events = {"credits:"}});
  w.Put(svc);
  w.AddPlugin(svc);
  return {};
}
const StartupRegistration kCreditsStep({18}, "credits", createCredits);
// Its chat command comes through the bus, so a new gateway link restarts it.
const BusPluginRegistration kCreditsHoldTheBus({.name = "credits"});

// Step 19, after the achievements: before the credits of the current
// stream are built the chat lines are stored and the stream settled, and
// every play counts for the streamer.
Status wireCreditsToAchievements(Startup& w) {
  auto svc = w.Find<credits::Service>();
  if (!svc) return {};
  std::weak_ptr<achievements::Service> ach = w.Find<achievements::Service>();
  std::weak_ptr<chat::Bus> bus = w.bus;
  svc->SetBeforePlay([ach, bus] {
    // The chat history is written in batches: the lines just sent, the
    // command among them, are stored before the credits read them.
    if (auto b = bus.lock()) b->FlushStore();
    if (auto a = ach.lock()) a->SettleStream();
  });
  if (ach.expired()) return {};
  svc->SetOnPlay([ach] {
    if (auto a = ach.lock()) a->CreditsPlayed();
  });
  // The achievements section: what viewers earned during the stream.
  svc->SetAchievements([ach](Time from, Time to) {
    std::vector<credits::AchievementLine> out;
    if (auto a = ach.lock())
      for (auto& l : a->GrantedBetween(from, to)) out.push_back({std::move(l.User), std::move(l.Name)});
    return out;
  });
  return {};
}
const StartupRegistration kCreditsAchievementsStep({19, 1}, "credits to achievements", wireCreditsToAchievements);

}  // namespace

}  // namespace qelm::app
