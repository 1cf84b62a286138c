// The gacha plugin's place in start-up and its bound operations: built at
// step 13 over the database, the hub and the chat bus, with the gateway,
// site and channel read from the main settings at every use; its overlay
// page's routes (styles, public typography, files) and playback answers
// mounted on the server; the donation intake handed over at step 14.
#include <algorithm>

#include "app/app.h"
#include "app/feature.h"
#include "app/ops.h"
#include "app/reward_uses.h"
#include "applog/log.h"
#include "config/app_config.h"
#include "config/paths.h"
#include "config/seed.h"
#include "desktop/file_dialog.h"
#include "platform/file.h"
#include "platform/platform.h"
#include "core/chat/bus.h"
#include "core/chat/text.h"
#include "donations/service.h"
#include "server/server.h"
#include "services/gacha/page.h"
#include "services/gacha/service.h"
#include "storage/db.h"

namespace qelm::app {

namespace {

// Step 13: the settings seeded on the first run, the early default
// collection upgraded while nobody has pulled a card yet, then the plugin
// and its overlay page's routes and kind on the server.
Status createGacha(Startup& w) {
  if (auto st = config::SeedGachaConfig(w.paths->GachaJSON, w.paths->MediaDir); !st)
    return FailWrap("seed gacha config", st.error());
  auto pulls = w.db->GachaHistoryCount();
  if (pulls && *pulls == 0) {
    if (auto up = config::UpgradeLegacyGachaDefault(w.paths->GachaJSON, w.paths->MediaDir); !up)
      applog::Warn("upgrade default gacha collection", {{"error", up.error()}});
  }
  // The service gets the database, the hub, the chat bus and the three gacha locations from the
  // paths. Nothing in the main settings is copied in here; the three callbacks below supply those
  // values instead.
  auto svc = gacha::Service::New(w.db, w.hub, w.bus, w.paths->GachaJSON, w.paths->MediaDir, w.paths->GachaOverlaysDir);
  App* app = &w.app;
  // The gateway address and token are read from the current settings on every call. A changed
  // gateway therefore applies at the next sync without rebuilding the service, as the cloud test
  // shows after its updateConfig.
  svc->SetGateway([app] {
    auto cfg = app->currentConfig();
    return std::make_pair(cfg.GatewayURL, cfg.GatewayToken);
  });
  // The site counts as hidden when the switch is on or when "gacha" is not among the enabled
  // plugins. For example, enabled {"chat"} with GachaSiteHidden false still gives true.
  svc->SetSiteHidden([app] {
    auto cfg = app->currentConfig();
    const auto& on = cfg.EnabledPlugins;
    return cfg.GachaSiteHidden || std::find(on.begin(), on.end(), "gacha") == on.end();
  });
  svc->SetChannel([app] { return chat::ChannelLogin(app->currentConfig().TwitchChannel); });
  // The page routes hold only a weak pointer, so the server's handlers do not keep the service
  // alive. Once the service is gone, the styles and config sources answer JSON null instead.
  std::weak_ptr<gacha::Service> weak = svc;
  gacha::OverlaySources pages{.styles = [weak]() -> json {
                                auto s = weak.lock();
                                return s ? json(ordered_json(s->ListStyles())) : json(nullptr);
                              },
                              .config = [weak]() -> json {
                                auto s = weak.lock();
                                return s ? json(s->OverlayPublic()) : json(nullptr);
                              },
                              .overlaysDir = w.paths->GachaOverlaysDir};
  // Each route is moved into the server. After this, "/overlay/gacha/styles.json" and
  // "/overlay/gacha/config" are answered through the two sources above.
  for (auto& r : gacha::OverlayRoutes(std::move(pages))) w.server->Mount(std::move(r));
  w.server->AddPageKind("gacha", gacha::PageKind(gacha::PlaybackOf(weak)));
  // Put makes the service findable by w.Find, which steps 14 and 29 rely on. AddPlugin adds it to
  // the plugins that can be started and stopped.
  w.Put(svc);
  w.AddPlugin(svc);
  return {};
}
const StartupRegistration kGachaStep({13}, "gacha", createGacha);
// The bus plugin named "gacha" is started when the settings enable it.
const BusPluginRegistration kGachaHoldsTheBus({.name = "gacha", .startWhenEnabled = true});

// Step 14, once the donation intake exists: donations buy pulls.
Status handDonationsToGacha(Startup& w) {
  // If either service is missing, for example because seeding failed at step 13, the donation
  // hand-over is skipped. The step still succeeds.
  auto svc = w.Find<gacha::Service>();
  auto intake = w.Find<donations::Service>();
  if (svc && intake) svc->SetDonations(intake);
  return {};
}
// The second number orders this within step 14. It needs the donation intake, which the Find above
// looks up.
const StartupRegistration kGachaDonationsStep({14, 1}, "gacha donations", handDonationsToGacha);

// The rewards the collections bind, for the front end's reward picker.
const RewardUsesRegistration kGachaRewards(10, [](App& app) {
  std::vector<TwitchRewardUse> out;
  auto svc = app.service<gacha::Service>();
  // Before the service exists, or when gacha.json cannot be read, the picker gets an empty list
  // rather than an error.
  if (!svc) return out;
  auto cfg = svc->loadConfig();
  if (!cfg) return out;
  for (const auto& c : cfg->Collections)
    for (const auto& b : c.Rewards) {
      // Reward IDs are trimmed and blank ones are dropped. A binding " rw-pack " in collection
      // "Пример" becomes {"rw-pack", "gacha", "Гача · Пример"}. Each binding gives its own entry.
      std::string id = chat::Trim(b.RewardID);
      if (!id.empty()) out.push_back({id, "gacha", "Гача · " + c.Name});
    }
  return out;
});

const OverlayAddressRegistration kGachaAddress({20, "gacha", [](const App&, const std::string& base) {
                                                  // The overlay's address is the server base with the
                                                  // fixed path appended.
                                                  return base + "/overlay/gacha";
                                                }});

std::pair<gacha::SpinResult, Status> SpinGacha(App& app, std::string collection, std::string userID, int64_t count) {
  // Like every operation below except the styles and motions, this refuses until start-up is done
  // and returns requireReady's error unchanged.
  if (auto st = app.requireReady(); !st) return {{}, st};
  // Spin reports only the last of the pulls it made. When it made none, a default SpinResult goes
  // back beside the status, so callers must check the status first.
  auto [last, st] = app.service<gacha::Service>()->Spin(collection, userID, count);
  return {last.value_or(gacha::SpinResult{}), st};
}

Result<gacha::FileConfig> GetGachaConfig(App& app) {
  if (auto st = app.requireReady(); !st) return Fail(st.error());
  // The file is read anew on each call, so edits saved by other operations show at once.
  return app.service<gacha::Service>()->loadConfig();
}

Status SaveGachaConfig(App& app, gacha::SavedConfig cfg) {
  if (auto st = app.requireReady(); !st) return st;
  // Only the Config part of the saved payload reaches the service. A refused save returns its
  // error, and the test shows the file left untouched.
  return app.service<gacha::Service>()->SaveConfig(cfg.Config);
}

Result<std::vector<gacha::Collection>> GetGachaCollections(App& app) {
  if (auto st = app.requireReady(); !st) return Fail(st.error());
  auto cfg = app.service<gacha::Service>()->loadConfig();
  if (!cfg) return Fail(cfg.error());
  return cfg->Collections;
}

// Answers during start-up too: the built-in styles until the service exists.
std::vector<gacha::StyleSpec> GetGachaStyles(App& app) {
  auto svc = app.service<gacha::Service>();
  // Packages imported as custom overlays are listed only once the service exists.
  return svc ? svc->ListStyles() : gacha::Styles();
}

// These are fixed presets that do not depend on the app, so there is no readiness check.
gacha::MotionPresets GetGachaMotions(App&) { return gacha::Motions(); }

// A package chosen in a dialog; an empty style when it was cancelled.
Result<gacha::StyleSpec> importGachaOverlayFrom(App& app, desktop::OpenFileOptions dialog) {
  if (auto st = app.requireReady(); !st) return Fail(st.error());
  // A run without a window has no openFile, and the operation fails instead of blocking.
  desktop::OpenFileFn ask = app.window().openFile;
  if (!ask) return Fail("file dialogs are not available");
  auto path = ask(dialog);
  // A dialog failure, such as "no display" in the test, is passed through unchanged.
  if (!path) return Fail(path.error());
  // A path of only spaces also counts as a cancel. The caller gets a style whose id is "", with no
  // error.
  if (chat::Trim(*path).empty()) return gacha::StyleSpec{};
  return app.service<gacha::Service>()->ImportOverlay(*path);
}

Result<gacha::StyleSpec> ImportGachaOverlay(App& app) {
  return importGachaOverlayFrom(app, {.title = "Выберите пакет оверлея", .filters = {{"Overlay zip", "*.zip"}}});
}

Result<gacha::StyleSpec> ImportGachaOverlayFolder(App& app) {
  // Folder mode picks an unpacked package directory instead of a zip.
  return importGachaOverlayFrom(app, {.title = "Выберите папку оверлея", .mode = desktop::FileDialogMode::Folder});
}

Status RemoveGachaOverlay(App& app, std::string id) {
  if (auto st = app.requireReady(); !st) return st;
  // The service refuses built-in styles such as "cards". Collections using a removed package fall
  // back to cards.
  return app.service<gacha::Service>()->RemoveOverlay(id);
}

// ---- card pictures ----

// The stored path of the chosen picture; "" when the dialog was cancelled.
Result<std::string> ImportGachaAsset(App& app, std::string itemID, std::string slot) {
  if (auto st = app.requireReady(); !st) return Fail(st.error());
  desktop::OpenFileFn ask = app.window().openFile;
  if (!ask) return Fail("file dialogs are not available");
  // One filter entry holds all five image patterns, separated by semicolons.
  auto path = ask({.title = "Выберите картинку", .filters = {{"Images", "*.png;*.jpg;*.jpeg;*.webp;*.gif"}}});
  if (!path) return Fail(path.error());
  if (chat::Trim(*path).empty()) return std::string();
  return app.service<gacha::Service>()->ImportAsset(itemID, slot, *path);
}

Result<std::string> SaveGachaProcessedAsset(App& app, std::string itemID, std::string slot, std::string dataURL) {
  if (auto st = app.requireReady(); !st) return Fail(st.error());
  // The picture comes from the front end's crop editor as a data URL. Anything but a PNG data URL
  // is refused, and a new save replaces the slot's earlier file.
  return app.service<gacha::Service>()->SaveProcessedAsset(itemID, slot, dataURL);
}

Status ClearGachaAsset(App& app, std::string itemID, std::string slot) {
  if (auto st = app.requireReady(); !st) return st;
  return app.service<gacha::Service>()->ClearAsset(itemID, slot);
}

// The counts come back with the error of a failed save.
std::pair<gacha::AssetMigrationResult, Status> MigrateGachaAssets(App& app) {
  if (auto st = app.requireReady(); !st) return {{}, st};
  // The service's counts and status are passed on as they are.
  return app.service<gacha::Service>()->MigrateLegacyAssets();
}

const OpsRegistration kGachaMediaOps([](Ops& ops) {
  // The names given here are the ones the front end invokes through the operation table.
  ops.Add("ClearGachaAsset", &ClearGachaAsset);
  ops.Add("ImportGachaAsset", &ImportGachaAsset);
  ops.Add("MigrateGachaAssets", &MigrateGachaAssets);
  ops.Add("SaveGachaProcessedAsset", &SaveGachaProcessedAsset);
});

// ---- history, statistics and viewer collections ----

Result<std::vector<gacha::HistoryEntry>> GetGachaHistory(App& app, std::string userID) {
  if (auto st = app.requireReady(); !st) return Fail(st.error());
  return app.service<gacha::Service>()->GetHistory(userID);
}

Result<gacha::Stats> GetGachaStats(App& app, std::string userID) {
  if (auto st = app.requireReady(); !st) return Fail(st.error());
  return app.service<gacha::Service>()->GetStats(userID);
}

Result<std::vector<gacha::Stats>> GetGachaUserStats(App& app) {
  if (auto st = app.requireReady(); !st) return Fail(st.error());
  return app.service<gacha::Service>()->GetUserStats();
}

// The whole history, newest first, as {"history": [...]}; a cancelled
// dialog writes nothing and gives an empty path.
Result<std::string> ExportGachaHistory(App& app) {
  if (auto st = app.requireReady(); !st) return Fail(st.error());
  desktop::OpenFileFn ask = app.window().openFile;
  if (!ask) return Fail("file dialogs are not available");
  auto path = ask({.title = "Сохранить историю гачи",
                   .filters = {{"JSON", "*.json"}},
                   .mode = desktop::FileDialogMode::Save,
                   .defaultName = "gacha-history.json"});
  if (!path) return Fail(path.error());
  if (chat::Trim(*path).empty()) return std::string();
  auto all = app.service<gacha::Service>()->GetAllHistory();
  if (!all) return Fail(all.error());
  // An empty history is written as {"history": []}, so a reader always finds the key.
  ordered_json out = ordered_json::object();
  out["history"] = ordered_json::array();
  for (const auto& e : *all) out["history"].push_back(e);
  // The streamer may open the file (or have it open) while it is written: it
  // takes its name only when complete, and a failed write leaves the old one.
  if (auto st = platform::WriteFileAtomic(*path, EncodeJSONFile(out), 0644); !st) return Fail(st.error());
  return *path;
}

Result<gacha::UserCollection> GetGachaUserCollection(App& app, std::string userID, std::string collectionID) {
  if (auto st = app.requireReady(); !st) return Fail(st.error());
  return app.service<gacha::Service>()->GetUserCollection(userID, collectionID);
}

Result<std::vector<gacha::Collector>> GetGachaCollectors(App& app) {
  if (auto st = app.requireReady(); !st) return Fail(st.error());
  return app.service<gacha::Service>()->ListCollectors();
}

Result<gacha::UserCollection> DustGachaItem(App& app, std::string userID, std::string collectionID,
                                            std::string itemID) {
  if (auto st = app.requireReady(); !st) return Fail(st.error());
  // True selects dusting a duplicate. The service refuses when crafting is off, when no duplicate
  // exists, or when the dust is short.
  return app.service<gacha::Service>()->mutateCollection(userID, collectionID, itemID, true);
}

Result<gacha::UserCollection> CraftGachaItem(App& app, std::string userID, std::string collectionID,
                                             std::string itemID) {
  if (auto st = app.requireReady(); !st) return Fail(st.error());
  // False selects crafting, which spends dust on the card.
  return app.service<gacha::Service>()->mutateCollection(userID, collectionID, itemID, false);
}

// ---- publishing ----

// Step 29: publishing runs from here to shut-down step 7, whether or not
// the plugin runs.
Status startGachaCloud(Startup& w) {
  // When step 13 failed there is no service, and nothing is published.
  if (auto svc = w.Find<gacha::Service>()) svc->StartCloudSync();
  return {};
}
const StartupRegistration kGachaCloudStep({29}, "gacha cloud", startGachaCloud);

void stopGachaCloud(App& app) {
  if (auto svc = app.service<gacha::Service>()) svc->StopCloudSync();
}
const ShutdownRegistration kGachaCloudStop({7}, "gacha cloud", stopGachaCloud);

// The site hides the collection while the plugin is off.
const PluginSwitchRegistration kGachaSwitch("gacha", [](App& app) {
  // Switching the plugin changes the enabled list that the site-hidden callback reads, so a sync
  // is requested to publish the new visibility.
  if (auto svc = app.service<gacha::Service>()) svc->RequestCloudSync();
});

Result<gacha::CloudStatus> GetGachaCloudStatus(App& app) {
  if (auto st = app.requireReady(); !st) return Fail(st.error());
  return app.service<gacha::Service>()->cloudStatus();
}

Result<gacha::CloudStatus> SyncGachaCloud(App& app) {
  if (auto st = app.requireReady(); !st) return Fail(st.error());
  auto svc = app.service<gacha::Service>();
  // The true flag forces the sync. Without a gateway configured, the test shows this succeeding
  // with {"configured": false}. The status is read again afterwards so it includes the sync just
  // made.
  if (auto st = svc->syncCloud(Context::Background(), true); !st) return Fail(st.error());
  return svc->cloudStatus();
}

Result<bool> GetGachaSiteVisible(App& app) {
  if (auto st = app.requireReady(); !st) return Fail(st.error());
  // This reads only the switch. Unlike the site-hidden callback, it ignores whether the plugin is
  // enabled.
  return !app.currentConfig().GachaSiteHidden;
}

Status SetGachaSiteVisible(App& app, bool visible) {
  if (auto st = app.requireReady(); !st) return st;
  // updateConfig persists the change, and the test then finds gachaSiteHidden in the settings
  // file.
  auto st = app.updateConfig([visible](config::AppConfig& c) -> Status {
    c.GachaSiteHidden = !visible;
    return {};
  });
  if (!st) return st;
  // The sync is requested only after the setting was saved, so the published catalogue carries the
  // new value.
  app.service<gacha::Service>()->RequestCloudSync();
  return {};
}

const OpsRegistration kGachaCloudOps([](Ops& ops) {
  ops.Add("GetGachaCloudStatus", &GetGachaCloudStatus);
  ops.Add("GetGachaSiteVisible", &GetGachaSiteVisible);
  ops.Add("SetGachaSiteVisible", &SetGachaSiteVisible);
  ops.Add("SyncGachaCloud", &SyncGachaCloud);
});

const OpsRegistration kGachaHistoryOps([](Ops& ops) {
  ops.Add("CraftGachaItem", &CraftGachaItem);
  ops.Add("DustGachaItem", &DustGachaItem);
  ops.Add("ExportGachaHistory", &ExportGachaHistory);
  ops.Add("GetGachaCollectors", &GetGachaCollectors);
  ops.Add("GetGachaHistory", &GetGachaHistory);
  ops.Add("GetGachaStats", &GetGachaStats);
  ops.Add("GetGachaUserCollection", &GetGachaUserCollection);
  ops.Add("GetGachaUserStats", &GetGachaUserStats);
});

const OpsRegistration kGachaOps([](Ops& ops) {
  ops.Add("GetGachaCollections", &GetGachaCollections);
  ops.Add("GetGachaConfig", &GetGachaConfig);
  ops.Add("GetGachaMotions", &GetGachaMotions);
  ops.Add("GetGachaStyles", &GetGachaStyles);
  ops.Add("ImportGachaOverlay", &ImportGachaOverlay);
  ops.Add("ImportGachaOverlayFolder", &ImportGachaOverlayFolder);
  ops.Add("RemoveGachaOverlay", &RemoveGachaOverlay);
  ops.Add("SaveGachaConfig", &SaveGachaConfig);
  ops.Add("SpinGacha", &SpinGacha);
});

}  // namespace

}  // namespace qelm::app
