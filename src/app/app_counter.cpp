// The counters plugin's place in start-up: built at step 17 over the hub,
// the chat bus and its three files, with the donation intake, the open
// stream of the donation statistics and the OBS scene switch, and its
// overlay pages mounted on "/overlay/counter/". The registry stops it at
// shut-down with every plugin, and a gateway sign-in restarts it with the
// other plugins that hold the bus. Readiness needs nothing of its own: App
// is ready only once every step up to 25 has run, and a step that fails
// ends start-up. Its operations are thin passes to the service; only the
// file import opens a dialog of its own.
#include "app/app.h"
#include "app/app_obs.h"
#include "app/feature.h"
#include "app/ops.h"
#include "app/window_context.h"
#include "core/text.h"
#include "desktop/file_dialog.h"
#include "server/server.h"
#include "config/paths.h"
#include "donations/service.h"
#include "donstats/service.h"
#include "services/counter/service.h"

namespace qelm::app {

namespace {

// Step 17.
Status createCounters(Startup& w) {
  auto svc = counter::Service::New(core::SinkOf(w.hub), chat::PluginBusOf(w.bus), w.paths->CountersJSON,
                                   w.paths->CounterValues, w.paths->CounterAssetsDir);
  svc->SetLogPath(w.paths->CounterLog);
  if (auto intake = w.Find<donations::Service>()) svc->SetDonations(intake);
  std::weak_ptr<donstats::Service> stats = w.Find<donstats::Service>();
  svc->SetStreamStart([stats]() -> Time {
    auto s = stats.lock();
    if (!s) return {};
    auto [row, open] = s->CurrentStream();
    return open ? row.StartedAt : Time{};
  });
  App* app = &w.app;
  svc->SetSceneSwitcher([app](const std::string& scene) { return switchOBSScene(*app, scene); });
  // Its pages take only counter events.
  w.server->Mount("/overlay/counter/", svc->Handler());
  w.server->AddPageKind("counter", {.events = {"counter:"}});
  svc->SetPagesServed(true);
  w.Put(svc);
  w.AddPlugin(svc);
  return {};
}
const StartupRegistration kCountersStep({17}, "counters", createCounters);
// Its chat commands come through the bus, so a new gateway link restarts it.
const BusPluginRegistration kCountersHoldTheBus({.name = "counters"});

// ---- bound operations ----

Result<counter::FileConfig> GetCountersConfig(App& app) {
  if (auto st = app.requireReady(); !st) return Fail(st.error());
  return app.service<counter::Service>()->GetConfig();
}

Status SaveCountersConfig(App& app, counter::FileConfig next) {
  if (auto st = app.requireReady(); !st) return st;
  return app.service<counter::Service>()->SaveConfig(std::move(next));
}

// A fixed table: the screen may ask for it while start-up still runs.
std::vector<counter::DesignInfo> GetCounterDesigns(App&) { return counter::Designs(); }

Result<std::map<std::string, int64_t>> GetCounterValues(App& app) {
  if (auto st = app.requireReady(); !st) return Fail(st.error());
  return app.service<counter::Service>()->Values();
}

Result<int64_t> AddCounter(App& app, std::string id, int64_t amount) {
  if (auto st = app.requireReady(); !st) return Fail(st.error());
  return app.service<counter::Service>()->Add(id, amount);
}

Result<int64_t> SetCounter(App& app, std::string id, int64_t value) {
  if (auto st = app.requireReady(); !st) return Fail(st.error());
  return app.service<counter::Service>()->Set(id, value);
}

// The dialog's title by kind; the package gives its one filter.
std::string importTitle(std::string_view kind) {
  if (kind == "font") return "Выберите файл шрифта";
  if (kind == "sound") return "Выберите звук";
  return "Выберите картинку-подложку";
}

// An empty asset when the dialog was cancelled.
Result<counter::Asset> ImportCounterAsset(App& app, std::string id, std::string kind) {
  if (auto st = app.requireReady(); !st) return Fail(st.error());
  desktop::OpenFileFn ask = app.window().openFile;
  if (!ask) return Fail("file dialogs are not available");
  auto filter = counter::AssetFilters(kind);
  auto path = ask({.title = importTitle(kind), .filters = {{filter.Name, filter.Pattern}}});
  if (!path) return Fail(path.error());
  if (TrimUnicodeSpace(*path).empty()) return counter::Asset{};
  return app.service<counter::Service>()->ImportAsset(id, kind, *path);
}

Result<counter::TimerView> ControlCounterTimer(App& app, std::string id, std::string action) {
  if (auto st = app.requireReady(); !st) return Fail(st.error());
  return app.service<counter::Service>()->ControlTimer(id, action);
}

Result<counter::TimerView> GetCounterTimer(App& app, std::string id) {
  if (auto st = app.requireReady(); !st) return Fail(st.error());
  return app.service<counter::Service>()->TimerView(id);
}

Result<std::vector<counter::LogEntry>> GetCounterLog(App& app, std::string id, int64_t limit) {
  if (auto st = app.requireReady(); !st) return Fail(st.error());
  int lim = limit < 1 || limit > static_cast<int64_t>(counter::kLogKeep) ? 100 : static_cast<int>(limit);
  return app.service<counter::Service>()->Log(id, lim);
}

const OpsRegistration kCountersOps([](Ops& ops) {
  ops.Add("AddCounter", &AddCounter);
  ops.Add("ControlCounterTimer", &ControlCounterTimer);
  ops.Add("GetCounterTimer", &GetCounterTimer);
  ops.Add("GetCounterDesigns", &GetCounterDesigns);
  ops.Add("GetCounterLog", &GetCounterLog);
  ops.Add("GetCounterValues", &GetCounterValues);
  ops.Add("GetCountersConfig", &GetCountersConfig);
  ops.Add("ImportCounterAsset", &ImportCounterAsset);
  ops.Add("SaveCountersConfig", &SaveCountersConfig);
  ops.Add("SetCounter", &SetCounter);
});

}  // namespace

}  // namespace qelm::app
