// The donation alerts plugin ("donations") in the shell: built at start-up
// step 15 over the hub, donate.json and the media folder, fed by the
// donation intake, listing the statistics widgets among its pages, closed
// at shut-down step 6; the bound operations of its settings and samples.
#include "app/app.h"
#include "app/feature.h"
#include "app/ops.h"
#include "config/paths.h"
#include "core/chat/bus.h"
#include "core/hub.h"
#include "core/text.h"
#include "desktop/file_dialog.h"
#include "net/endpoints.h"
#include "donations/service.h"
#include "donstats/service.h"
#include "server/server.h"
#include "services/donate/media.h"
#include "tts/store.h"
#include "services/donate/service.h"

namespace qelm::app {

// The window's record is read over the defaults, so a key it leaves out
// keeps its default rather than an empty value.
template <>
struct JSONCodec<donate::FileConfig> {
  // ReadJSON reports problems through the reader rather than by returning. Any recorded error
  // drops the partly filled record and makes r.Err() the failure. The operation table then
  // prefixes the argument, so a string volume comes back as "argument 1: alerts.volume: expected
  // integer, got string".
  static Result<donate::FileConfig> Decode(const json& v) {
    JSONReader r(v);
    donate::FileConfig out = donate::DefaultConfig();
    ReadJSON(r, out);
    if (!r.Ok()) return Fail(r.Err());
    return out;
  }
  static ordered_json Encode(const donate::FileConfig& v) { return donate::ToJSON(v); }
};

namespace {

// The chat bus as the plugin's event source.
class BusEvents : public donate::ChatBus {
 public:
  // Only a weak pointer is held, so the plugin never keeps the chat bus alive. Each call locks it
  // and falls back once the bus is gone.
  explicit BusEvents(std::weak_ptr<chat::Bus> bus) : bus_(std::move(bus)) {}
  core::Subscription OnEvent(std::function<void(const chat::OverlayEvent&)> fn) override {
    auto b = bus_.lock();
    // With the bus gone, an empty Subscription is returned and the handler is never registered.
    return b ? b->OnEvent(std::move(fn)) : core::Subscription();
  }
  Status Start() override {
    auto b = bus_.lock();
    // Starting needs the bus and fails without it. Stopping a missing bus is treated as already
    // done and succeeds.
    return b ? b->Start() : Fail("chat bus is not available");
  }
  Status Stop() override {
    auto b = bus_.lock();
    return b ? b->Stop() : Status{};
  }

 private:
  std::weak_ptr<chat::Bus> bus_;
};

// Step 15.
Status createDonationAlerts(Startup& w) {
  // The broadcaster captures the hub weakly, so the service does not extend the hub's life. Events
  // raised after the hub is destroyed are dropped silently.
  std::weak_ptr<core::Hub> hub = w.hub;
  auto svc = donate::Service::New(
      [hub](std::string_view event, const json& payload) {
        if (auto h = hub.lock()) h->Broadcast(event, payload);
      },
      w.paths->DonateJSON, w.paths->MediaDir, w.paths->GoalOverlaysDir, donate::Options{.webFonts = net::Endpoint("WEBFONTS")});
  // The intake is found only because its step 14 has already run. Without it the plugin is built
  // but receives no donations.
  if (auto intake = w.Find<donations::Service>()) svc->SetDonations(intake);
  if (w.bus) svc->SetChatBus(std::make_shared<BusEvents>(w.bus));
  // The statistics keep "/overlay/donate/stats/" by the longer match.
  auto routes = svc->Handler();
  // The same handler serves the goal page with and without the trailing slash, plus everything
  // under /overlay/donate/.
  w.server->Mount("/overlay/goal", routes);
  w.server->Mount("/overlay/goal/", routes);
  w.server->Mount("/overlay/donate/", routes);
  // Page kind "donate" takes events named with the "donate:" prefix, such as the "donate:alert"
  // and "donate:goal" events the tests read.
  w.server->AddPageKind("donate", {.events = {"donate:"}});
  // Put makes the service findable by later steps (15.2, 16.1) and by app.service, which every
  // operation below uses. AddPlugin lists it among the plugins, where it appears third, after chat
  // and gacha.
  w.Put(svc);
  w.AddPlugin(svc);
  return {};
}
const StartupRegistration kDonationAlertsStep({15}, "donation alerts", createDonationAlerts);
const BusPluginRegistration kDonationAlertsHoldTheBus({.name = std::string(donate::kPluginName)});

// Step 15 after the speech engine store: the spoken alerts use its
// engines, and the chat speech falls back to the alerts' SpeechKit key.
Status shareSpeechEngines(Startup& w) {
  auto svc = w.Find<donate::Service>();
  auto store = w.Find<tts::SpeechStore>();
  // Either side may be absent; the step then links nothing and still succeeds.
  if (!svc || !store) return {};
  svc->SetSpeechEngines(store);
  // The key source holds the service weakly and yields an empty key once the service is gone, so
  // the store never keeps it alive.
  std::weak_ptr<donate::Service> weak = svc;
  store->SetYandexKeySource([weak] {
    auto s = weak.lock();
    return s ? s->YandexKey() : std::string();
  });
  return {};
}
const StartupRegistration kDonationAlertsSpeechStep({15, 2}, "donation alerts speech", shareSpeechEngines);

// Step 16, once the statistics exist: their widgets join the plugin's pages.
Status listStatisticsPages(Startup& w) {
  auto svc = w.Find<donate::Service>();
  auto stats = w.Find<donstats::Service>();
  // The statistics pages are added only when both services exist. Otherwise the step is a quiet
  // success.
  if (svc && stats) svc->SetExtraPages(stats);
  return {};
}
const StartupRegistration kDonationAlertsPagesStep({16, 1}, "donation alerts pages", listStatisticsPages);

// Shut-down step 6: the alert and goal pages' streams end before the
// plugins stop.
const ShutdownRegistration kDonationAlertsStop({kShutdownBeforePlugins, 1}, "donation alerts", [](App& app) {
  // Close is reached only when step 15 actually stored the service.
  if (auto svc = app.service<donate::Service>()) svc->Close();
});

// Shared gate for every operation below: the readiness error comes first, then "app is not
// initialized" when no service was stored.
Result<std::shared_ptr<donate::Service>> alerts(App& app) {
  if (auto st = app.requireReady(); !st) return Fail(st.error());
  auto svc = app.service<donate::Service>();
  if (!svc) return Fail("app is not initialized");
  return svc;
}

Result<donate::FileConfig> GetDonateConfig(App& app) {
  auto svc = alerts(app);
  if (!svc) return Fail(svc.error());
  return (*svc)->GetConfig();
}

Status SaveDonateConfig(App& app, const donate::FileConfig& cfg) {
  auto svc = alerts(app);
  if (!svc) return Fail(svc.error());
  return (*svc)->SaveConfig(cfg);
}

Status PreviewDonationAlert(App& app, const std::string& user, double amount, const std::string& message) {
  auto svc = alerts(app);
  if (!svc) return Fail(svc.error());
  (*svc)->PreviewAlert(user, amount, message);
  return {};
}

Result<donate::Alert> SampleDonationAlert(App& app, const std::string& user, double amount, const std::string& message) {
  auto svc = alerts(app);
  if (!svc) return Fail(svc.error());
  return (*svc)->SampleAlert(user, amount, message);
}

// ---- the goal ----

Result<std::vector<donate::Design>> GetGoalDesigns(App& app) {
  auto svc = alerts(app);
  if (!svc) return Fail(svc.error());
  return (*svc)->Designs();
}

// A cancelled dialog gives an empty design and no error.
Result<donate::Design> importWithDialog(App& app, const desktop::OpenFileOptions& dialog) {
  auto svc = alerts(app);
  if (!svc) return Fail(svc.error());
  // The dialog function comes from the window options passed at start-up. Without one, the
  // operation fails before anything is asked.
  desktop::OpenFileFn open = app.window().openFile;
  if (!open) return Fail("file dialogs are not available");
  auto path = open(dialog);
  // A failing dialog passes its own error through unchanged.
  if (!path) return Fail(path.error());
  // A blank or whitespace-only path counts as a cancel: an all-empty design with zero size is
  // returned, and nothing is imported.
  if (TrimSpace(*path).empty()) return donate::Design{.ID = "", .Name = "", .Width = 0, .Height = 0};
  return (*svc)->ImportDesign(*path);
}

Result<donate::Design> ImportGoalDesign(App& app) {
  return importWithDialog(app, {.title = "Выберите оформление цели", .filters = {{"Оформление цели (*.zip)", "*.zip"}}});
}

Result<donate::Design> ImportGoalDesignFolder(App& app) {
  return importWithDialog(app, {.title = "Выберите папку оформления цели", .mode = desktop::FileDialogMode::Folder});
}

Status RemoveGoalDesign(App& app, const std::string& id) {
  auto svc = alerts(app);
  if (!svc) return Fail(svc.error());
  return (*svc)->RemoveDesign(id);
}

Result<donate::GoalLook> GetGoalLook(App& app, const std::string& id) {
  auto svc = alerts(app);
  if (!svc) return Fail(svc.error());
  return (*svc)->GoalFields(id);
}

Status SetGoalLookField(App& app, const std::string& id, const std::string& key, const std::string& value) {
  auto svc = alerts(app);
  if (!svc) return Fail(svc.error());
  return (*svc)->SetGoalLookField(id, key, value);
}

Status ResetGoalLook(App& app, const std::string& id) {
  auto svc = alerts(app);
  if (!svc) return Fail(svc.error());
  return (*svc)->ResetGoalLook(id);
}

Status SetGoalCollected(App& app, double amount) {
  auto svc = alerts(app);
  if (!svc) return Fail(svc.error());
  return (*svc)->SetGoalCollected(amount);
}

Result<donate::GoalState> GetGoalState(App& app) {
  auto svc = alerts(app);
  if (!svc) return Fail(svc.error());
  return (*svc)->GetGoalState();
}

// ---- alert media ----

// A cancelled dialog gives an empty address and no error.
Result<std::string> ImportDonateMedia(App& app, const std::string& kind) {
  auto svc = alerts(app);
  if (!svc) return Fail(svc.error());
  desktop::OpenFileFn open = app.window().openFile;
  if (!open) return Fail("file dialogs are not available");
  // Any kind other than "sound" gets the picture title and label. The pattern always comes from
  // MediaPatterns(kind), so an unknown kind such as "video" still opens a dialog with an empty
  // pattern, and ImportMedia then refuses it.
  bool sound = kind == "sound";
  auto path = open({.title = sound ? "Выберите звук оповещения" : "Выберите картинку оповещения",
                    .filters = {{sound ? "Звуки" : "Картинки и GIF", donate::MediaPatterns(kind)}}});
  if (!path) return Fail(path.error());
  // A cancelled dialog returns an empty address before ImportMedia, so nothing is stored.
  if (TrimSpace(*path).empty()) return std::string();
  return (*svc)->ImportMedia(kind, *path);
}

// ---- Twitch events ----

Result<donate::Alert> SampleTwitchEventAlert(App& app, const std::string& kind) {
  auto svc = alerts(app);
  if (!svc) return Fail(svc.error());
  return (*svc)->SampleEventAlert(kind);
}

Status PreviewTwitchEventAlert(App& app, const std::string& kind) {
  auto svc = alerts(app);
  if (!svc) return Fail(svc.error());
  return (*svc)->PreviewEventAlert(kind);
}

Result<std::string> GetTwitchEventsStatus(App& app) {
  auto svc = alerts(app);
  if (!svc) return Fail(svc.error());
  return (*svc)->EventsStatus();
}

// These names are the keys the window uses through Ops::Table().Invoke, with positional JSON
// arguments.
const OpsRegistration kDonationAlertsOps([](Ops& ops) {
  ops.Add("SampleTwitchEventAlert", &SampleTwitchEventAlert);
  ops.Add("PreviewTwitchEventAlert", &PreviewTwitchEventAlert);
  ops.Add("GetTwitchEventsStatus", &GetTwitchEventsStatus);
  ops.Add("GetGoalDesigns", &GetGoalDesigns);
  ops.Add("ImportGoalDesign", &ImportGoalDesign);
  ops.Add("ImportGoalDesignFolder", &ImportGoalDesignFolder);
  ops.Add("RemoveGoalDesign", &RemoveGoalDesign);
  ops.Add("GetGoalLook", &GetGoalLook);
  ops.Add("SetGoalLookField", &SetGoalLookField);
  ops.Add("ResetGoalLook", &ResetGoalLook);
  ops.Add("SetGoalCollected", &SetGoalCollected);
  ops.Add("GetGoalState", &GetGoalState);
  ops.Add("GetDonateConfig", &GetDonateConfig);
  ops.Add("SaveDonateConfig", &SaveDonateConfig);
  ops.Add("PreviewDonationAlert", &PreviewDonationAlert);
  ops.Add("SampleDonationAlert", &SampleDonationAlert);
  ops.Add("ImportDonateMedia", &ImportDonateMedia);
});

}  // namespace
}  // namespace qelm::app
