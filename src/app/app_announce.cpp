// The "schedule" plugin's announcement service in start-up: built at step
// 23 over announce.json and its state file, with the channel login read
// from the main settings and the channel's live state from the chat bus,
// each at every use.
#include "app/app.h"
#include "app/feature.h"
#include "app/ops.h"
#include "config/app_config.h"
#include "config/paths.h"
#include "core/chat/bus.h"
#include "services/announce/service.h"

namespace qelm::app {

namespace {

// Step 23.
Status createAnnounce(Startup& w) {
  App* app = &w.app;
  std::weak_ptr<chat::Bus> bus = w.bus;
  announce::TextSources src;
  src.Channel = [app] { return app->currentConfig().TwitchChannel; };
  src.Stream = [bus]() -> chat::StreamState {
    auto b = bus.lock();
    return b ? b->Stream() : chat::StreamState{};
  };
  auto svc = announce::Service::New(w.paths->AnnounceJSON, w.paths->AnnounceState, std::move(src));
  w.Put(svc);
  return {};
}
const StartupRegistration kAnnounceStep({23}, "schedule", createAnnounce);

Result<announce::View> GetAnnounceConfig(App& app) {
  if (auto st = app.requireReady(); !st) return Fail(st.error());
  return app.service<announce::Service>()->GetConfig();
}

Status SaveAnnounceConfig(App& app, announce::FileConfig cfg) {
  if (auto st = app.requireReady(); !st) return st;
  return app.service<announce::Service>()->SaveConfig(std::move(cfg));
}

Status ClearAnnounceSecret(App& app, std::string targetID) {
  if (auto st = app.requireReady(); !st) return st;
  return app.service<announce::Service>()->ClearSecret(targetID);
}

const OpsRegistration kAnnounceOps([](Ops& ops) {
  ops.Add("GetAnnounceConfig", &GetAnnounceConfig);
  ops.Add("SaveAnnounceConfig", &SaveAnnounceConfig);
  ops.Add("ClearAnnounceSecret", &ClearAnnounceSecret);
});

}  // namespace

}  // namespace qelm::app
