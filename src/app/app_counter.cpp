// The counters plugin's place in start-up: built at step 17 over the hub,
// the chat bus and its three files, with the donation intake, the open
// stream of the donation statistics and the OBS scene switch. The registry
// stops it at shut-down with every plugin, and a gateway sign-in restarts
// it with the other plugins that hold the bus. Readiness needs nothing of
// its own: App is ready only once every step up to 25 has run, and a step
// that fails ends start-up.
#include "app/app.h"
#include "app/app_obs.h"
#include "app/feature.h"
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
  w.server->AddPageKind("counter", {.events = {"counter:"}});
  w.Put(svc);
  w.AddPlugin(svc);
  return {};
}
const StartupRegistration kCountersStep({17}, "counters", createCounters);
// Its chat commands come through the bus, so a new gateway link restarts it.
const BusPluginRegistration kCountersHoldTheBus({.name = "counters"});

}  // namespace

}  // namespace qelm::app
