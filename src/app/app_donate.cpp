// The donation alerts plugin ("donations") in the shell: built at start-up
// step 15 over the hub, donate.json and the media folder, fed by the
// donation intake, listing the statistics widgets among its pages, closed
// at shut-down step 6; the bound operations of its settings and samples.
#include "app/app.h"
#include "app/feature.h"
#include "app/ops.h"
#include "config/paths.h"
#include "core/hub.h"
#include "donations/service.h"
#include "donstats/service.h"
#include "server/server.h"
#include "services/donate/service.h"

namespace qelm::app {

// The window's record is read over the defaults, so a key it leaves out
// keeps its default rather than an empty value.
template <>
struct JSONCodec<donate::FileConfig> {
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

// Step 15.
Status createDonationAlerts(Startup& w) {
  std::weak_ptr<core::Hub> hub = w.hub;
  auto svc = donate::Service::New(
      [hub](std::string_view event, const json& payload) {
        if (auto h = hub.lock()) h->Broadcast(event, payload);
      },
      w.paths->DonateJSON, w.paths->MediaDir, w.paths->GoalOverlaysDir);
  if (auto intake = w.Find<donations::Service>()) svc->SetDonations(intake);
  // The statistics keep "/overlay/donate/stats/" by the longer match.
  auto routes = svc->Handler();
  w.server->Mount("/overlay/goal", routes);
  w.server->Mount("/overlay/goal/", routes);
  w.server->Mount("/overlay/donate/", routes);
  w.Put(svc);
  w.AddPlugin(svc);
  return {};
}
const StartupRegistration kDonationAlertsStep({15}, "donation alerts", createDonationAlerts);

// Step 16, once the statistics exist: their widgets join the plugin's pages.
Status listStatisticsPages(Startup& w) {
  auto svc = w.Find<donate::Service>();
  auto stats = w.Find<donstats::Service>();
  if (svc && stats) svc->SetExtraPages(stats);
  return {};
}
const StartupRegistration kDonationAlertsPagesStep({16, 1}, "donation alerts pages", listStatisticsPages);

// Shut-down step 6: the alert and goal pages' streams end before the
// plugins stop.
const ShutdownRegistration kDonationAlertsStop({kShutdownBeforePlugins, 1}, "donation alerts", [](App& app) {
  if (auto svc = app.service<donate::Service>()) svc->Close();
});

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

const OpsRegistration kDonationAlertsOps([](Ops& ops) {
  ops.Add("GetDonateConfig", &GetDonateConfig);
  ops.Add("SaveDonateConfig", &SaveDonateConfig);
  ops.Add("PreviewDonationAlert", &PreviewDonationAlert);
  ops.Add("SampleDonationAlert", &SampleDonationAlert);
});

}  // namespace
}  // namespace qelm::app
