// The credits plugin's place in start-up: built at step 18 over the hub,
// the chat bus, credits.json and its asset folder, with the database, the
// donation statistics, the gacha rarities, the channel and the OBS scene
// switch; its page mounted on both of its routes. Once the achievements
// exist (step 19) their hooks and grants are handed over. The registry
// stops it at shut-down with every plugin, and a gateway sign-in restarts
// it with the other plugins that hold the bus. Its operations pass through
// to the service; the file import and the picture export open a dialog of
// their own.
#include "app/app.h"
#include "app/app_obs.h"
#include "app/feature.h"
#include "app/ops.h"
#include "app/window_context.h"
#include "config/paths.h"
#include "core/base64.h"
#include "core/chat/bus.h"
#include "core/chat/plugin_bus.h"
#include "core/hub.h"
#include "core/text.h"
#include "desktop/file_dialog.h"
#include "donstats/service.h"
#include "platform/platform.h"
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

// ---- bound operations ----

Result<std::shared_ptr<credits::Service>> ready(App& app) {
  if (auto st = app.requireReady(); !st) return Fail(st.error());
  auto svc = app.service<credits::Service>();
  if (!svc) return Fail("credits are not available");
  return svc;
}

Result<credits::FileConfig> GetCreditsConfig(App& app) {
  auto svc = ready(app);
  if (!svc) return Fail(svc.error());
  return (*svc)->GetConfig();
}

Status SaveCreditsConfig(App& app, credits::FileConfig next) {
  auto svc = ready(app);
  if (!svc) return Fail(svc.error());
  return (*svc)->SaveConfig(std::move(next));
}

// A fixed table: the screen asks for it while start-up may still run.
std::vector<credits::SectionKind> GetCreditsSectionKinds(App&) { return credits::SectionKinds(); }

// The preview keeps the excluded names, marked hidden, so that each can be
// switched back on.
std::pair<credits::Credits, Status> GetCreditsPreview(App& app, int64_t streamID) {
  auto svc = ready(app);
  if (!svc) return {credits::Credits{}, Fail(svc.error())};
  return (*svc)->Build(streamID, true);
}

Status SetCreditsExcluded(App& app, std::string name, bool excluded) {
  auto svc = ready(app);
  if (!svc) return Fail(svc.error());
  return (*svc)->SetExcluded(name, excluded);
}

// A failed scene switch still played: the error says so.
Status PlayCredits(App& app, int64_t streamID) {
  auto svc = ready(app);
  if (!svc) return Fail(svc.error());
  return (*svc)->Play(streamID, true).second;
}

Status StopCredits(App& app) {
  auto svc = ready(app);
  if (!svc) return Fail(svc.error());
  (*svc)->StopPlaying();
  return {};
}

desktop::FileFilter assetFilter(std::string_view kind) {
  if (kind == "music") return {"Музыка (mp3, ogg, wav, m4a)", "*.mp3;*.ogg;*.wav;*.m4a"};
  return {"Картинка или видео (png, jpg, gif, webp, mp4, webm)", "*.png;*.jpg;*.jpeg;*.gif;*.webp;*.mp4;*.webm"};
}

// An empty asset when the dialog was cancelled; the service refuses an
// unknown kind in its own words.
Result<credits::Asset> ImportCreditsAsset(App& app, std::string kind) {
  auto svc = ready(app);
  if (!svc) return Fail(svc.error());
  desktop::OpenFileFn ask = app.window().openFile;
  if (!ask) return Fail("file dialogs are not available");
  auto path = ask({.title = kind == "music" ? "Выберите музыку для титров" : "Выберите фон титров",
                   .filters = {assetFilter(kind)}});
  if (!path) return Fail(path.error());
  if (TrimUnicodeSpace(*path).empty()) return credits::Asset{};
  return (*svc)->ImportAsset(kind, *path);
}

// The picture the screen drew, as a data URL or plain base64. Damaged data
// is refused before the streamer is asked where to put it.
Result<std::string> SaveImageFile(App& app, std::string defaultName, std::string image) {
  if (auto st = app.requireReady(); !st) return Fail(st.error());
  std::string_view data = image;
  if (data.size() >= 5 && data.starts_with("data:")) {
    if (size_t comma = data.find(',', 1); comma != std::string_view::npos) data.remove_prefix(comma + 1);
  }
  auto bytes = Base64Decode(data);
  if (!bytes) return Fail(Error::WithCause("картинка повреждена: " + bytes.error().Message(), bytes.error()));
  desktop::OpenFileFn ask = app.window().openFile;
  if (!ask) return Fail("file dialogs are not available");
  auto path = ask({.title = "Сохранить картинку",
                   .filters = {{"Картинка PNG", "*.png"}},
                   .mode = desktop::FileDialogMode::Save,
                   .defaultName = defaultName});
  if (!path) return Fail(path.error());
  if (TrimUnicodeSpace(*path).empty()) return std::string();
  std::string out = *path;
  if (!AsciiLower(out).ends_with(".png")) out += ".png";
  // Written beside it and renamed over it: a failed write leaves an older
  // picture of that name whole.
  if (auto st = platform::WriteFileAtomic(out, *bytes, 0644); !st) return Fail(st.error());
  return out;
}

const OpsRegistration kCreditsOps([](Ops& ops) {
  ops.Add("GetCreditsConfig", &GetCreditsConfig);
  ops.Add("GetCreditsPreview", &GetCreditsPreview);
  ops.Add("GetCreditsSectionKinds", &GetCreditsSectionKinds);
  ops.Add("ImportCreditsAsset", &ImportCreditsAsset);
  ops.Add("PlayCredits", &PlayCredits);
  ops.Add("SaveCreditsConfig", &SaveCreditsConfig);
  ops.Add("SaveImageFile", &SaveImageFile);
  ops.Add("SetCreditsExcluded", &SetCreditsExcluded);
  ops.Add("StopCredits", &StopCredits);
});

}  // namespace

}  // namespace qelm::app
